// Planning a launch's filesystem ACLs over trees of 100, 1000 and 10000
// entries: the subtree scan alone, and the whole planning (targets
// collected with the nested protected-name search, entries planned, every
// subtree scanned, roots pinned, the plan sorted) for a writable workspace
// holding the tree, and for the same workspace with a readable Root rule,
// which makes the volume root a plan object whose scan walks the volume.
// The counter `objects` is the size of the sorted plan.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "policy/backend_preparation.h"
#include "policy/composition.h"
#include "win32/constants.h"
#include "win32/file.h"
#include "win32/testing/test_machine.h"
#include "windows/filesystem/acl_plan.h"
#include "windows/filesystem/plan_builder.h"

namespace {

using namespace quillmere;
using namespace quillmere::windows::filesystem;

// `entries` objects below `root`: directories of nine files each. The
// workspace's `.git` exists, as materialization would leave it.
void make_tree(const std::u16string& root, int entries) {
  (void)win32::create_directory_all(root);
  (void)win32::create_directory_all(u"C:\\w\\.git");
  for (int made = 0; made < entries;) {
    const std::u16string directory = root + u"\\d" + NativeString(std::to_string(made)).to_utf16();
    (void)win32::CreateDirectoryW(directory, nullptr);
    ++made;
    for (int i = 0; i < 9 && made < entries; ++i, ++made) {
      (void)win32::CreateFileW(directory + u"\\f" + std::u16string(1, u'0' + i), GENERIC_WRITE, 0,
                               nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    }
  }
}

policy::FilesystemRule rule(policy::PathSelector selector, policy::FilesystemAccess access) {
  return policy::FilesystemRule::make(
             policy::FilesystemRuleTarget::from_selector(std::move(selector)), access)
      .value();
}

struct Launch {
  explicit Launch(bool readable_root) {
    policy::SandboxPolicy requested;
    requested.filesystem = policy::FilesystemPolicy::default_protected_paths();
    requested.filesystem = policy::FilesystemPolicy::add_rule(std::move(requested.filesystem),
                                                              rule(policy::current_relative_path(),
                                                                   policy::FilesystemAccess::Write))
                               .value();
    if (readable_root) {
      requested.filesystem = policy::FilesystemPolicy::add_rule(
                                 std::move(requested.filesystem),
                                 rule(policy::PathSelector::of(policy::PathSelectorKind::Root),
                                      policy::FilesystemAccess::Read))
                                 .value();
    }
    policy::SandboxPolicy ceiling;
    ceiling.filesystem.mode = policy::FilesystemMode::Unrestricted;
    sandbox.emplace(
        policy::compose_sandbox(
            policy::CompositionRequest{.workspace_roots = std::nullopt,
                                       .policy = requested,
                                       .environment = policy::EnvironmentSpec::all(),
                                       .ceiling = policy::PolicyCeiling{.policy = ceiling}})
            .value());
    policy::EffectivePathContext runtime =
        policy::EffectivePathContext::add_workspace_root(policy::EffectivePathContext::make(),
                                                         NativeString("C:\\w"))
            .value();
    if (readable_root) {
      runtime =
          policy::EffectivePathContext::add_root(std::move(runtime), NativeString("C:\\")).value();
      roots.push_back(NativeString("C:\\"));
    }
    roots.push_back(NativeString("C:\\w"));
    context.emplace(policy::backend_path_context(*sandbox, runtime).value());
  }

  // The planner's steps, then the ACL plan in application order.
  std::size_t plan() const {
    FilesystemPlanBuilder builder(
        *sandbox, *context, []() -> Result<void, policy::BackendPreflightError> { return {}; });
    builder.readable_base_present = true;
    builder.protected_names.emplace(policy::native_path_key(NativeString(".git")),
                                    NativeString(".git"));
    for (const NativeString& root : roots) {
      (void)add_policy_target(builder, root, root, {.rule_root = true}).value();
    }
    FilesystemEnforcementPlan plan = collect_enforcement_targets(std::move(builder)).value();
    FilesystemAuthorities authorities;
    authorities.namespace_rid_sid = "S-1-5-21-1-2-3-4-1";
    authorities.profile_guard_sid = "S-1-5-21-1-2-3-4-100";
    for (const EnforcementTarget& target : plan.targets) {
      if (target.kind == TargetKind::WriteRoot) {
        authorities.write_root_sids.emplace(policy::object_path_key(target.pinned.final_path),
                                            "S-1-5-21-1-2-3-4-200");
      }
    }
    ManagedAclPlan managed =
        plan_managed_acls(plan, {}, authorities, {"S-1-5-21-1-2-3-4-513", {}}, {}).value();
    return sort_acl_plan(std::move(managed)).size();
  }

  std::optional<policy::ComposedSandbox> sandbox;
  std::optional<policy::SandboxPathContext> context;
  std::vector<NativeString> roots;
};

void BM_ScanSubtree(benchmark::State& state) {
  win32::standin::TestMachine machine;
  make_tree(u"C:\\w", static_cast<int>(state.range(0)));
  std::size_t found = 0;
  for (auto _ : state) {
    found = scan_acl_subtree(NativeString("C:\\w"), {}).value().size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["objects"] = static_cast<double>(found);
}

void BM_PlanWorkspace(benchmark::State& state) {
  win32::standin::TestMachine machine;
  make_tree(u"C:\\w", static_cast<int>(state.range(0)));
  const Launch launch(false);
  std::size_t objects = 0;
  for (auto _ : state) objects = launch.plan();
  state.counters["objects"] = static_cast<double>(objects);
}

// The tree lies outside the workspace, so only the volume root's scan finds it.
void BM_PlanReadableRoot(benchmark::State& state) {
  win32::standin::TestMachine machine;
  make_tree(u"C:\\data", static_cast<int>(state.range(0)));
  const Launch launch(true);
  std::size_t objects = 0;
  for (auto _ : state) objects = launch.plan();
  state.counters["objects"] = static_cast<double>(objects);
}

BENCHMARK(BM_ScanSubtree)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanWorkspace)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanReadableRoot)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
