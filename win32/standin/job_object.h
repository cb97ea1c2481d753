// Job objects of the stand-in. A watcher process keeps the members of the
// jobs one process creates (started with its first job, it
// ends once that process and all its jobs have); every handle of a job is a
// connection to it (a duplicate into another process a connection of its
// own), so the watcher sees a job's last handle close, also when its holder
// dies, and then ends the members of a kill-on-close job. A job's limits
// are memory its handles and its watcher share.
//
// Members are tracked by process id and start time with a pidfd each; a
// member starts in a process group of its own, so that its descendants that
// do not leave that group end with it. A process the layer starts inside a
// job joins the job by its name (the watcher's local socket).
#pragma once

#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "win32/file.h"
#include "win32/standin/kernel_object.h"
#include "win32/standin/process_registry.h"

namespace quillmere::win32::standin {

class JobObject final : public KernelObject {
 public:
  // `limits` is the file of the job's limits, which the object keeps, as it
  // keeps `cgroup`: the directory of the job's control group (-1 where the
  // host gives the job none), whose path within its hierarchy is
  // `cgroup_path`.
  JobObject(int connection, int limits, std::string name, int cgroup = -1,
            std::string cgroup_path = {});
  ~JobObject() override;
  JobObject(const JobObject&) = delete;
  JobObject& operator=(const JobObject&) = delete;

  const std::string& name() const { return name_; }
  int connection() const { return connection_; }
  std::mutex& mutex() { return mutex_; }
  // The shared limits (nullptr where they could not be mapped), set and read
  // under a lock of `limits_fd()`.
  void* limits() const { return limits_; }
  int limits_fd() const { return limits_fd_; }
  int cgroup_fd() const { return cgroup_fd_; }
  const std::string& cgroup_path() const { return cgroup_path_; }

  Win32Result<ObjectTransfer> transfer() const override;

 private:
  int connection_;
  int limits_fd_;
  void* limits_;
  std::string name_;
  int cgroup_fd_;
  std::string cgroup_path_;
  std::mutex mutex_;
  mutable std::mutex spare_mutex_;
  mutable std::vector<int> spares_;  // connections sent to other processes
};

// Makes the new process (still at its gate) a member; the job's name.
Win32Result<std::string> join_job(JobObject& job, const ProcessIdentity& process, int pidfd);
// The same through the job's name, for the jobs of the creating process.
Win32Result<void> join_job_by_name(const std::string& name, const ProcessIdentity& process,
                                   int pidfd);
// The names of the jobs this process was started in.
std::vector<std::string> jobs_of_current_process();
// The names of the jobs another process was started in (its start record).
std::vector<std::string> jobs_of_process(const ProcessIdentity& process);

// A new job with all access and `limit_flags`; `with_cgroup` false gives it
// no control group (a job of a service's, which ends nothing of its own).
Win32Result<Handle> create_job(bool with_cgroup, DWORD limit_flags = 0);

// Whether the secondary logon's job lets its processes' children break
// away: yes unless "<machine root>/secondary-logon-job" says
// "no-breakaway".
bool secondary_logon_allows_breakaway();

// The limit flags and user-interface restrictions of a job, of one held
// here and of one known by name only (a job this process was started in;
// ERROR_INVALID_HANDLE once it has ended).
struct JobLimitView {
  DWORD flags = 0;
  DWORD ui = 0;
};
JobLimitView limits_of(const JobObject& job);
Win32Result<JobLimitView> limits_of_job(const std::string& name);

// The directory of the control group that joining `jobs` in their order
// would move a new process of this one into, so that it can start there;
// -1 when it would stay in this process's.
int start_cgroup(std::span<JobObject* const> jobs);

}  // namespace quillmere::win32::standin
