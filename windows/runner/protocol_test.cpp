/*
 * Checks the framing of runner messages in both directions: a four-byte little-endian length, then
 * a JSON payload that holds the version and one tagged message. A table of inputs goes through
 * both the span decoder and the stream reader, which have to agree. In-memory sources and sinks
 * limit how many bytes a call moves or make a chosen call fail, to exercise partial transfers and
 * the error kinds, and one test sends frames through a file handle. The last test fixes the
 * display text, debug form and cause of the errors.
 */
#include "windows/runner/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "win32/error.h"
#include "win32/file.h"
#include "win32/testing/test_machine.h"
#include "windows/runner/protocol_testing.h"

namespace quillmere::windows::runner {
namespace {

using testing::decode_payload_frame;
using testing::envelope;
using testing::frame_of;
using ::testing::HasSubstr;
using testing::length_bytes;
using testing::MemorySink;
using testing::MemorySource;
using Kind = RunnerFrameError::Kind;
using M = RunnerMessage;

// The innermost array is empty, so depth is the number of brackets open at the deepest point:
// nested(2) is [[]].
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// One input and its outcome. A set message means success, and error and text are then ignored;
// without a message the frame must fail with this kind and a display text that contains text.
struct FrameCase {
  std::string name;
  // Holds raw bytes and not just a payload, so that a case can cut the length short or announce a
  // size that does not match what follows.
  std::string bytes;                     // the whole input, length prefix included
  std::optional<RunnerMessage> message;  // the result, or
  Kind error = Kind::Decode;             // the error and a part of its text
  std::string text = {};
};

// frame_of puts the matching length in front, so these cases vary only the JSON.
FrameCase ok(std::string name, std::string payload, RunnerMessage message) {
  return {std::move(name), frame_of(payload), std::move(message)};
}
// A correctly framed payload gets past both reads, so Decode is the usual kind for it to fail
// with.
FrameCase refused(std::string name, std::string payload, std::string text,
                  Kind error = Kind::Decode) {
  return {std::move(name), frame_of(payload), std::nullopt, error, std::move(text)};
}

std::vector<FrameCase> frame_cases() {
  // This payload is 40 bytes long. The case at the limit pads it with 8388608 - 40 = 8388568
  // spaces, which JSON allows after a value. The case cut inside the payload keeps 4 + 20 bytes,
  // so half of the announced 40 are absent.
  const std::string ready = envelope(R"({"type":"ready"})");
  // The limit is 127 levels. Inside the message two are already taken, so nested(125) passes and
  // nested(126) fails; a member directly in the envelope has one more to spend, which moves the
  // bounds to 126 and 127. The 127-level positional case gets past the nesting check and fails on
  // its element count instead. The two-byte length is built with an explicit size because a plain
  // literal would end at its NUL byte.
  return {
      // Lengths and truncation.
      refused("empty payload", "", "EOF while parsing a value"),
      {"at the limit", frame_of(ready + std::string(RUNNER_FRAME_MAX_BYTES - ready.size(), ' ')),
       M::Ready{}},
      {"above the limit", length_bytes(RUNNER_FRAME_MAX_BYTES + 1) + ready, std::nullopt,
       Kind::FrameTooLarge, "Windows runner frame is too large: 8388609 bytes exceeds 8388608"},
      {"inside the length", std::string("\x28\x00", 2), std::nullopt, Kind::LengthRead,
       "failed to read Windows runner frame length: failed to fill whole buffer"},
      {"no bytes at all", "", std::nullopt, Kind::LengthRead, "failed to fill whole buffer"},
      {"inside the payload", frame_of(ready).substr(0, 4 + 20), std::nullopt, Kind::PayloadRead,
       "failed to read Windows runner frame payload: failed to fill whole buffer"},
      // Key order and unknown keys.
      ok("message before version", R"({"message":{"type":"ready"},"version":2})", M::Ready{}),
      ok("type after the field", envelope(R"({"process_id":4242,"type":"spawned"})"),
         M::Spawned{4242}),
      ok("ready ignores other keys",
         envelope(R"({"type":"ready","process_id":"x","extra":[1,{"a":null}]})"), M::Ready{}),
      ok("unknown envelope key",
         R"({"version":2,"trace":{"a":[1,2]},"message":{"type":"exited","exit_code":3}})",
         M::Exited{3}),
      ok("unknown message key", envelope(R"({"type":"exited","why":"done","exit_code":7})"),
         M::Exited{7}),
      ok("another variant's field", envelope(R"({"exit_code":1,"type":"spawned","process_id":9})"),
         M::Spawned{9}),
      // Duplicates and missing members.
      refused("type twice", envelope(R"({"type":"ready","type":"ready"})"),
              "duplicate field `type`"),
      refused("field twice", envelope(R"({"type":"exited","exit_code":1,"exit_code":2})"),
              "duplicate field `exit_code`"),
      refused("version twice", R"({"version":2,"version":2,"message":{"type":"ready"}})",
              "duplicate field `version`"),
      refused("no type", envelope(R"({"exit_code":1})"), "missing field `type`"),
      refused("no exit code", envelope(R"({"type":"exited"})"), "missing field `exit_code`"),
      refused("first missing in table order",
              envelope(R"({"type":"bootstrap_runner","logon_sid":"S-1-5-5-0-1"})"),
              "missing field `process_id`"),
      refused("no version", R"({"message":{"type":"ready"}})", "missing field `version`"),
      refused("no message", R"({"version":2})", "missing field `message`"),
      // Tags and shapes.
      refused("unknown tag", envelope(R"({"type":"hello"})"),
              "unknown variant `hello`, expected one of `bootstrap_runner`, `parent_identity`, "
              "`ready`, `spawn`, "
              "`spawned`, `exited`, `failed`"),
      refused("capitalised tag", envelope(R"({"type":"Ready"})"), "unknown variant `Ready`"),
      refused("tag not a string", envelope(R"({"type":2})"),
              "invalid type: integer `2`, expected variant identifier"),
      refused("message not an object", envelope("true"),
              "invalid type: boolean `true`, expected internally tagged enum RunnerMessage"),
      refused("envelope not an object", "2",
              "invalid type: integer `2`, expected struct RunnerFrame"),
      refused("field of the wrong kind", envelope(R"({"type":"spawned","process_id":"1"})"),
              "invalid type: string \"1\", expected u32"),
      // Nesting: the envelope and the message take two levels.
      ok("127 levels", envelope(R"({"type":"ready","deep":)" + nested(125) + "}"), M::Ready{}),
      refused("128 levels", envelope(R"({"type":"ready","deep":)" + nested(126) + "}"),
              "recursion limit exceeded"),
      // A member the envelope skips is held to the same limit.
      ok("127 levels, skipped",
         R"({"version":2,"deep":)" + nested(126) + R"(,"message":{"type":"ready"}})", M::Ready{}),
      refused("128 levels, skipped",
              R"({"version":2,"deep":)" + nested(127) + R"(,"message":{"type":"ready"}})",
              "recursion limit exceeded"),
      refused("200000 levels, skipped", R"({"deep":)" + nested(200000) + "}",
              "recursion limit exceeded"),
      refused("127 levels, positional", "[2,[\"ready\"," + nested(125) + "]]",
              "invalid length 1, expected 0 elements in sequence"),
      refused("128 levels, positional", "[2,[\"ready\"," + nested(126) + "]]",
              "recursion limit exceeded"),
      // What may follow the value.
      ok("CR LF after the value", ready + "\r\n", M::Ready{}),
      ok("white space around", " \t\n" + ready + " \t", M::Ready{}),
      refused("a second value", ready + ready, "trailing characters"),
      // Positional forms.
      ok("positional envelope", R"([2,["exited",0]])", M::Exited{0}),
      ok("positional ready", R"([2,["ready"]])", M::Ready{}),
      ok("positional parent identity", R"([2,["parent_identity",8,12]])", M::ParentIdentity{8, 12}),
      refused("positional message one short", R"([2,["exited"]])",
              "invalid length 0, expected struct variant RunnerMessage::Exited with 1 element"),
      refused("positional message one more", R"([2,["exited",0,1]])",
              "invalid length 2, expected 1 element in sequence"),
      refused("positional empty message", R"([2,[]])", "missing field `type`"),
      refused("positional envelope one short", R"([2])",
              "expected struct RunnerFrame with 2 elements"),
      refused("positional envelope one more", R"([2,["ready"],3])", "trailing characters"),
      refused("positional bootstrap short", R"([2,["bootstrap_runner",1,2,3]])",
              "expected struct variant RunnerMessage::BootstrapRunner with 4 elements"),
      // Versions: compared only after the whole message decoded.
      {"version 1", frame_of(R"({"version":1,"message":{"type":"ready"}})"), std::nullopt,
       Kind::VersionMismatch, "Windows runner protocol version mismatch: expected 2, found 1"},
      refused("version 3, unknown tag", R"({"version":3,"message":{"type":"resize","rows":4}})",
              "unknown variant `resize`"),
  };
}

// Gives both entry points the same bytes and wants equal results, so a rule changed in only one of
// them shows up here.
TEST(RunnerFrameReader, Cases) {
  for (const auto& c : frame_cases()) {
    SCOPED_TRACE(c.name);
    // The span only refers to c.bytes, and decoding moves it forward without changing the bytes
    // themselves.
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.bytes.data()),
                                        c.bytes.size());
    auto decoded = decode_runner_frame(bytes);
    // Starts again from the full input, since the span above has already been moved.
    MemorySource stream(c.bytes);
    auto read = read_runner_frame(stream);
    if (c.message) {
      // An assertion, because the next line dereferences the result. A failure here ends the whole
      // test, so the cases after it do not run.
      ASSERT_TRUE(decoded) << decoded.error().display();
      EXPECT_EQ(*decoded, *c.message);
      // Success must use up the input exactly, including white space after the value: the case at
      // the limit consumes 4 + 8388608 bytes.
      EXPECT_TRUE(bytes.empty());
      ASSERT_TRUE(read) << read.error().display();
      EXPECT_EQ(*read, *c.message);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().kind, c.error) << decoded.error().debug();
      // Only a part is compared, so a case can leave out the prefix of the kind and the line and
      // column that follow a JSON error.
      EXPECT_THAT(decoded.error().display(), HasSubstr(c.text));
      ASSERT_FALSE(read);
      // Compares the whole error values, not just the kinds, so the causes and numbers must match
      // as well.
      EXPECT_EQ(read.error(), decoded.error());
    }
  }
}

TEST(RunnerFrameReader, ValueBounds) {
  struct Case {
    std::string message;
    std::optional<RunnerMessage> expected;
    std::string text = {};
  };
  // The numbers lie on both sides of the bounds: 4294967295 fits a u32 and 4294967296 does not,
  // while 18446744073709551615 still fits a u64. One more than that is reported as an invalid type
  // and no longer as an invalid value. 1.0 and 1e2 are whole numbers in value, but are refused for
  // how they are written. The raw string in the last case keeps the escape as six characters, so
  // it is the JSON reader that turns it into A.
  const Case cases[] = {
      {R"({"type":"spawned","process_id":4294967295})", M::Spawned{4294967295u}},
      {R"({"type":"spawned","process_id":4294967296})", std::nullopt,
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"spawned","process_id":-1})", std::nullopt,
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"exited","exit_code":1.0})", std::nullopt,
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"type":"exited","exit_code":1e2})", std::nullopt, "invalid type"},
      {R"({"type":"parent_identity","process_handle":18446744073709551615,"token_handle":0})",
       M::ParentIdentity{18446744073709551615u, 0}},
      {R"({"type":"parent_identity","process_handle":-1,"token_handle":0})", std::nullopt,
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"parent_identity","process_handle":18446744073709551616,"token_handle":0})",
       std::nullopt, "invalid type"},
      {R"({"type":"bootstrap_runner","process_id":1,"process_handle":2,"thread_handle":3,"logon_sid":"S-1-5-5-0-\u0041"})",
       M::BootstrapRunner{1, 2, 3, "S-1-5-5-0-A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The lambda returns the message unchanged because expected holds a whole RunnerMessage and
    // not one of its parts.
    testing::expect_decoded(decode_payload_frame(envelope(c.message)), c.expected, c.text,
                            [](const RunnerMessage& m) { return m; });
  }
}

TEST(RunnerFrameReader, ErrorsArePlacedInTheWholePayload) {
  // The message's fields are read in a second pass; its errors still name
  // the line and column of the payload.
  auto decoded =
      decode_payload_frame("{\"version\":2,\n \"message\":{\"type\":\"exited\",\"exit_code\":-1}}");
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().json_error.text(), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(decoded.error().json_error.line, 2u);
  EXPECT_EQ(decoded.error().json_error.column, 42u);  // just after -1
}

TEST(RunnerFrameReader, LimitIsCheckedBeforeThePayloadIsRead) {
  MemorySource stream(length_bytes(RUNNER_FRAME_MAX_BYTES + 1) + "{}");
  auto read = read_runner_frame(stream);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), RunnerFrameError::frame_too_large(RUNNER_FRAME_MAX_BYTES + 1));
  // The source also holds two bytes after the length. That they stay unread shows that the refusal
  // rests on the length alone.
  EXPECT_EQ(stream.consumed(), 4u);

  // Also a length whose top bit is set.
  std::string huge = length_bytes(0xFFFFFFFFu);
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(huge.data()),
                                      huge.size());
  auto decoded = decode_runner_frame(bytes);
  ASSERT_FALSE(decoded);
  // Taken as a signed 32-bit number this length would be -1 and slip under an upper limit, so the
  // size has to come back as 4294967295.
  EXPECT_EQ(decoded.error().actual_size, 0xFFFFFFFFu);
}

TEST(RunnerFrameReader, DecodeAdvancesTheCursor) {
  std::string two = frame_of(envelope(R"({"type":"exited","exit_code":5})")) +
                    frame_of(envelope(R"({"type":"ready"})"));
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(two.data()),
                                      two.size());
  // The span is passed by reference and moves past the frame, so the same variable serves for
  // decoding one frame after another.
  auto first = decode_runner_frame(bytes);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, RunnerMessage(M::Exited{5}));
  // What remains is exactly the second frame, 4 + 40 = 44 bytes.
  EXPECT_EQ(bytes.size(), frame_of(envelope(R"({"type":"ready"})")).size());
  auto second = decode_runner_frame(bytes);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, RunnerMessage(M::Ready{}));
  EXPECT_TRUE(bytes.empty());

  // Cut short: the cursor goes to the end; a refused length stays after it.
  std::string cut = frame_of(envelope(R"({"type":"ready"})")).substr(0, 10);
  // These ten bytes are the length and only 6 of the 40 payload bytes. A caller that wants to try
  // again with more data has to keep its own start position, since the failed call uses up the
  // span.
  std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(cut.data()), cut.size());
  EXPECT_FALSE(decode_runner_frame(rest));
  EXPECT_TRUE(rest.empty());
  std::string large = length_bytes(RUNNER_FRAME_MAX_BYTES + 1) + "xyz";
  std::span<const std::uint8_t> after(reinterpret_cast<const std::uint8_t*>(large.data()),
                                      large.size());
  EXPECT_FALSE(decode_runner_frame(after));
  // Only the four length bytes are gone; the three that remain are xyz.
  EXPECT_EQ(after.size(), 3u);
}

TEST(RunnerFrameReader, PartialReadsAreRepeatedAndFailuresKept) {
  std::string frame = frame_of(envelope(R"({"type":"spawned","process_id":4242})"));
  // Hands out one byte at a time, so the length alone takes four reads.
  MemorySource trickle(frame, 1);
  auto read = read_runner_frame(trickle);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, RunnerMessage(M::Spawned{4242}));

  // Two of the four length bytes arrive before the failure. The system's error code must survive,
  // and must not turn into an unexpected end of input.
  MemorySource failing(frame.substr(0, 2));
  failing.fail_at_end(ERROR_ACCESS_DENIED);
  auto length = read_runner_frame(failing);
  ASSERT_FALSE(length);
  EXPECT_EQ(length.error(), RunnerFrameError::length_read(RunnerIoError::os(ERROR_ACCESS_DENIED)));
  EXPECT_EQ(length.error().display(), "failed to read Windows runner frame length: " +
                                          win32::os_error_text(ERROR_ACCESS_DENIED));

  // Ten bytes cover the length and 6 bytes of payload, so the same sort of failure now falls in
  // the payload and is reported as PayloadRead.
  MemorySource payload(frame.substr(0, 10));
  payload.fail_at_end(ERROR_OPERATION_ABORTED);
  auto cut = read_runner_frame(payload);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, Kind::PayloadRead);
  EXPECT_EQ(cut.error().io_error, RunnerIoError::os(ERROR_OPERATION_ABORTED));
}

TEST(RunnerFrameWriter, WritesCompactFrames) {
  MemorySink sink;
  ASSERT_TRUE(write_runner_frame(sink, M::Ready{}));
  // The payload has 40 bytes, which is 0x28, stored with the lowest byte first. The explicit size
  // of 4 keeps the NUL bytes in the expected string.
  EXPECT_EQ(sink.bytes(),
            std::string("\x28\x00\x00\x00", 4) + R"({"version":2,"message":{"type":"ready"}})");
  // One call writes the length and one the payload. WriteFailures depends on this order when it
  // makes call 1 or call 2 fail.
  EXPECT_EQ(sink.calls(), 2);

  MemorySink spawned;
  ASSERT_TRUE(write_runner_frame(spawned, M::Spawned{4242}));
  EXPECT_EQ(spawned.bytes(), std::string("\x3C\x00\x00\x00", 4) +
                                 R"({"version":2,"message":{"type":"spawned","process_id":4242}})");

  // Collects three frames in a row, so it also shows that writing appends and leaves earlier
  // frames alone.
  MemorySink all;
  ASSERT_TRUE(write_runner_frame(all, M::BootstrapRunner{77, 8, 12, "S-1-5-5-0-99"}));
  ASSERT_TRUE(write_runner_frame(all, M::ParentIdentity{100, 104}));
  ASSERT_TRUE(write_runner_frame(all, M::Exited{0xC0000005u}));
  const std::string bootstrap =
      R"({"version":2,"message":{"type":"bootstrap_runner","process_id":77,"process_handle":8,)"
      R"("thread_handle":12,"logon_sid":"S-1-5-5-0-99"}})";
  // Only the first frame is compared in full, with its length; the other two are searched for
  // their message text. The members must appear in exactly this order.
  EXPECT_EQ(all.bytes().substr(0, 4 + bootstrap.size()), frame_of(bootstrap));
  EXPECT_THAT(all.bytes(),
              HasSubstr(R"({"type":"parent_identity","process_handle":100,"token_handle":104})"));
  // This exit code lies above the signed 32-bit range, and has to be written as 3221225477 and not
  // as a negative number.
  EXPECT_THAT(all.bytes(), HasSubstr(R"({"type":"exited","exit_code":3221225477})"));
}

TEST(RunnerFrameWriter, LimitIsInclusiveAndNothingIsWrittenAbove) {
  std::string empty_sid = *encode_runner_payload(M::BootstrapRunner{1, 2, 3, ""});
  // Each S takes one byte in the JSON, so the payload size with an empty text tells how many of
  // them fill the frame to exactly the limit.
  std::size_t room = RUNNER_FRAME_MAX_BYTES - empty_sid.size();

  MemorySink at_limit;
  ASSERT_TRUE(write_runner_frame(at_limit, M::BootstrapRunner{1, 2, 3, std::string(room, 'S')}));
  EXPECT_EQ(at_limit.bytes().size(), 4 + RUNNER_FRAME_MAX_BYTES);
  // Reading the frame back shows that the reader's limit is inclusive too; otherwise the writer
  // could send a frame that its peer refuses.
  MemorySource back(at_limit.bytes());
  auto read = read_runner_frame(back);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->get_if<M::BootstrapRunner>()->logon_sid.size(), room);

  MemorySink above;
  auto refused = write_runner_frame(above, M::BootstrapRunner{1, 2, 3, std::string(room + 1, 'S')});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), RunnerFrameError::frame_too_large(RUNNER_FRAME_MAX_BYTES + 1));
  // Not even the length goes out: the size is checked first, so a refused message leaves no
  // half-written frame in the stream.
  EXPECT_EQ(above.calls(), 0);
}

TEST(RunnerFrameWriter, WriteFailures) {
  // Partial writes are repeated until every byte is out.
  MemorySink slow(3);
  // With three bytes a call, the length itself is split into 3 + 1 bytes, so the repetition is
  // needed for both parts of the frame.
  ASSERT_TRUE(write_runner_frame(slow, M::Exited{1}));
  EXPECT_EQ(slow.bytes(), frame_of(envelope(R"({"type":"exited","exit_code":1})")));

  // A failed length write leaves the payload unwritten.
  MemorySink length(SIZE_MAX);
  length.fail_on(1, ERROR_BROKEN_PIPE);
  auto first = write_runner_frame(length, M::Ready{});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), RunnerFrameError::write(RunnerIoError::os(ERROR_BROKEN_PIPE)));
  EXPECT_EQ(length.calls(), 1);

  MemorySink payload(SIZE_MAX);
  // Call 1 carries the length, so failing call 2 hits the payload. Both failures are of kind
  // Write; only the read side tells length and payload apart.
  payload.fail_on(2, ERROR_WRITE_FAULT);
  auto second = write_runner_frame(payload, M::Ready{});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, Kind::Write);

  // A sink that takes nothing.
  MemorySink stuck(0);
  // Progress of zero bytes has to count as an error, because repeating the write, as for the slow
  // sink, would never end.
  auto zero = write_runner_frame(stuck, M::Ready{});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().display(),
            "failed to write Windows runner frame: failed to write whole buffer");

  // A text that is not UTF-8 is refused before anything is written.
  MemorySink unwritten;
  // The byte 0xFF cannot occur in UTF-8. The writer copies it into the payload, and the check of
  // the finished payload refuses it, hence the kind Encode and no call to the sink.
  auto encode = write_runner_frame(unwritten, M::BootstrapRunner{1, 2, 3, "S-1-\xff"});
  ASSERT_FALSE(encode);
  EXPECT_EQ(encode.error().kind, Kind::Encode);
  EXPECT_THAT(encode.error().display(), HasSubstr("failed to encode Windows runner frame: "));
  EXPECT_EQ(unwritten.calls(), 0);
}

TEST(RunnerFrameWriter, FramesTravelThroughFileHandles) {
  // A unique temporary file that goes with its handle: a Windows machine's
  // temporary folder is shared and outlives the test.
  win32::standin::TestMachine machine;
  // CREATE_NEW fails if the name already exists, so the test cannot overwrite a file it did not
  // make, and the share mode 0 keeps others from opening the file meanwhile.
  auto file = win32::CreateFileW(
      win32::temp_path().value() + machine.unique_name(u"frames") + u".bin",
      GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
  ASSERT_TRUE(file);
  ASSERT_TRUE(write_runner_frame(*file, M::Spawned{12}));
  ASSERT_TRUE(write_runner_frame(*file, M::Exited{0}));
  // The writes have left the file pointer after the second frame; without moving it back, the
  // first read would find no data.
  ASSERT_TRUE(win32::SetFilePointerEx(*file, 0, FILE_BEGIN));
  EXPECT_EQ(read_runner_frame(*file), RunnerFrameResult<RunnerMessage>(M::Spawned{12}));
  EXPECT_EQ(read_runner_frame(*file), RunnerFrameResult<RunnerMessage>(M::Exited{0}));
  // Both frames are used up, so this read meets the end before any length byte. That counts as
  // UnexpectedEof in the length and not as an Os error, so a stream that ends between two frames
  // is reported this way too.
  auto end = read_runner_frame(*file);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), RunnerFrameError::length_read(RunnerIoError::unexpected_eof()));
}

TEST(RunnerFrameError, TextsAndDebugForms) {
  // Takes a real decoding error, because its line and column are part of the texts below. The
  // message starts after 23 characters and its closing brace is the 17th of its own, so the
  // missing field is placed at column 23 + 17 = 40.
  auto decode = decode_payload_frame(envelope(R"({"type":"exited"})"));
  ASSERT_FALSE(decode);
  // The system's wording can differ between machines, so the expected text is asked for here and
  // not written out.
  const std::string denied = win32::os_error_text(ERROR_ACCESS_DENIED);
  struct Case {
    RunnerFrameError error;
    std::string display;
    std::string debug;
    std::optional<std::string> source;
  };
  const Case cases[] = {
      {RunnerFrameError::frame_too_large(8388609),
       "Windows runner frame is too large: 8388609 bytes exceeds 8388608",
       "FrameTooLarge { actual: 8388609, maximum: 8388608 }", std::nullopt},
      {RunnerFrameError::encode(json::Error::custom("text contains invalid UTF-8 characters")),
       "failed to encode Windows runner frame: text contains invalid UTF-8 characters",
       "Encode { source: Error(\"text contains invalid UTF-8 characters\", line: 0, column: 0) }",
       "text contains invalid UTF-8 characters"},
      {RunnerFrameError::length_read(RunnerIoError::unexpected_eof()),
       "failed to read Windows runner frame length: failed to fill whole buffer",
       "LengthRead { source: Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" "
       "} }",
       "failed to fill whole buffer"},
      {RunnerFrameError::payload_read(RunnerIoError::unexpected_eof()),
       "failed to read Windows runner frame payload: failed to fill whole buffer",
       "PayloadRead { source: Error { kind: UnexpectedEof, message: \"failed to fill whole "
       "buffer\" } }",
       "failed to fill whole buffer"},
      {decode.error(),
       "failed to decode Windows runner frame: missing field `exit_code` at line 1 column 40",
       "Decode { source: Error(\"missing field `exit_code`\", line: 1, column: 40) }",
       "missing field `exit_code` at line 1 column 40"},
      {RunnerFrameError::write(RunnerIoError::os(ERROR_ACCESS_DENIED)),
       "failed to write Windows runner frame: " + denied,
       "Write { source: Os { code: 5, message: \"" + win32::system_message(ERROR_ACCESS_DENIED) +
           "\" } }",
       denied},
      {RunnerFrameError::version_mismatch(1),
       "Windows runner protocol version mismatch: expected 2, found 1",
       "VersionMismatch { expected: 2, actual: 1 }", std::nullopt},
      {RunnerFrameError::unexpected_message("initial spawn request", M::Ready{}),
       "unexpected Windows runner message during initial spawn request: ready",
       "UnexpectedMessage { phase: \"initial spawn request\", actual: \"ready\" }", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.source(), c.source);
  }
}

}  // namespace
}  // namespace quillmere::windows::runner
