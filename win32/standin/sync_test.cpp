#include "win32/sync.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "win32/fault.h"
#include "win32/registry.h"
#include "win32/testing/test_machine.h"

namespace quillmere::win32 {
namespace {

constexpr std::u16string_view kName = u"Global\\Quillmere.WindowsSandbox.Setup.k1";

// Another process of the same machine, driven one command byte at a time;
// it answers each command with one byte.
class Child {
 public:
  explicit Child(std::function<char(char)> serve) {
    int to_child[2], from_child[2];
    EXPECT_EQ(::pipe(to_child), 0);
    EXPECT_EQ(::pipe(from_child), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      char command;
      while (::read(to_child[0], &command, 1) == 1) {
        char answer = serve(command);
        if (::write(from_child[1], &answer, 1) != 1) break;
      }
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_ = to_child[1];
    from_ = from_child[0];
  }
  ~Child() {
    ::close(to_);
    ::close(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  char ask(char command) {
    char answer = 0;
    EXPECT_EQ(::write(to_, &command, 1), 1);
    EXPECT_EQ(::read(from_, &answer, 1), 1);
    return answer;
  }
  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

// The child's side: 'c' creates the mutex owning it, 'w' waits for it, 'r'
// releases it; each answers 'y' on success.
char serve_mutex(char command) {
  static Handle mutex;
  switch (command) {
    case 'c': {
      auto created = CreateMutexW(nullptr, true, kName);
      if (!created) return 'n';
      mutex = std::move(*created);
      return GetLastError() == ERROR_SUCCESS ? 'y' : 'e';
    }
    case 'w':
      return WaitForSingleObject(mutex, INFINITE) == WAIT_OBJECT_0 ? 'y' : 'n';
    case 'r':
      return ReleaseMutex(mutex) ? 'y' : 'n';
  }
  return '?';
}

class MutexTest : public ::testing::Test {
 protected:
  standin::TestMachine machine_;
};

TEST_F(MutexTest, OwnershipIsPerThreadAndCounted) {
  SetLastError(ERROR_INVALID_DATA);
  auto mutex = CreateMutexW(nullptr, true, kName);
  ASSERT_TRUE(mutex);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // The owner takes it again; every level is released on its own.
  EXPECT_EQ(*WaitForSingleObject(*mutex, 0), WAIT_OBJECT_0);

  auto other = CreateMutexW(nullptr, true, kName);
  ASSERT_TRUE(other);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  auto from_thread = [&](DWORD timeout) {
    Win32Result<DWORD> result = Err(ERROR_INVALID_FUNCTION);
    std::thread([&] { result = WaitForSingleObject(*other, timeout); }).join();
    return result;
  };
  EXPECT_EQ(*from_thread(0), WAIT_TIMEOUT);
  EXPECT_EQ(*from_thread(20), WAIT_TIMEOUT);
  ASSERT_TRUE(ReleaseMutex(*mutex));
  EXPECT_EQ(*from_thread(0), WAIT_TIMEOUT);
  ASSERT_TRUE(ReleaseMutex(*mutex));
  EXPECT_EQ(ReleaseMutex(*mutex).error(), ERROR_NOT_OWNER);
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);

  // A waiting thread gets it once the owner lets go.
  ASSERT_EQ(*WaitForSingleObject(*mutex, 0), WAIT_OBJECT_0);
  std::thread waiter([&] {
    EXPECT_EQ(*WaitForSingleObject(*other, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(*other));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(ReleaseMutex(*mutex));
  waiter.join();

  // Names are case-sensitive: another spelling is another mutex.
  ASSERT_TRUE(CreateMutexW(nullptr, false, u"Global\\QUILLMERE.windowssandbox.setup.K1"));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
}

TEST_F(MutexTest, WaitsRefuseWhatCannotBeWaitedOn) {
  EXPECT_EQ(WaitForSingleObject(Handle(), 0).error(), ERROR_INVALID_HANDLE);
  auto key =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, nullptr, 0, KEY_READ, nullptr, nullptr);
  ASSERT_TRUE(key);
  EXPECT_EQ(WaitForSingleObject(*key, 0).error(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(ReleaseMutex(*key).error(), ERROR_INVALID_HANDLE);
  testing::fail_call("CreateMutexW", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(CreateMutexW(nullptr, true, kName).error(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  testing::clear_faults();
}

// The setup's claim across two processes: refused while the other holds it,
// taken once it is released, and taken as abandoned after its owner died.
TEST_F(MutexTest, AnotherProcessHoldsReleasesAndAbandons) {
  Child child(serve_mutex);
  ASSERT_EQ(child.ask('c'), 'y');

  auto mutex = CreateMutexW(nullptr, true, kName);
  ASSERT_TRUE(mutex);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(*WaitForSingleObject(*mutex, 0), WAIT_TIMEOUT);

  ASSERT_EQ(child.ask('r'), 'y');
  EXPECT_EQ(*WaitForSingleObject(*mutex, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ReleaseMutex(*mutex));

  ASSERT_EQ(child.ask('w'), 'y');
  EXPECT_EQ(*WaitForSingleObject(*mutex, 0), WAIT_TIMEOUT);
  child.kill();
  EXPECT_EQ(*WaitForSingleObject(*mutex, 0), WAIT_ABANDONED);
  // Now owned here, and no longer abandoned for the next owner.
  ASSERT_TRUE(ReleaseMutex(*mutex));
  EXPECT_EQ(*WaitForSingleObject(*mutex, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ReleaseMutex(*mutex));
}

// A mutex lives only while some process has it open: one whose owner died
// with no other process holding it is made anew, not abandoned.
TEST_F(MutexTest, ALastOwnerThatDiedTakesTheMutexWithIt) {
  {
    Child child(serve_mutex);
    ASSERT_EQ(child.ask('c'), 'y');
    child.kill();
  }
  auto mutex = CreateMutexW(nullptr, true, kName);
  ASSERT_TRUE(mutex);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  ASSERT_TRUE(ReleaseMutex(*mutex));
  mutex->reset();

  Child child(serve_mutex);
  EXPECT_EQ(child.ask('c'), 'y');  // closed here, so the child makes it anew
}

}  // namespace
}  // namespace quillmere::win32
