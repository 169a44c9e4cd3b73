// `lorvan maintain [--dry-run]` and `lorvan doctor [--fix]`.
#include "ops.h"

#include "doctor.h"
#include "maintain.h"
#include "wiki_root.h"

#include <sys/stat.h>

namespace {

bool dry_run = false;
bool fix = false;
bool force = false;

void declare_maintain(CLI::App &sub)
{
    sub.add_flag("--dry-run", dry_run, "Say what would be done, and do nothing");
}

int run_maintain(command_context &ctx)
{
    // Packing and the commit-graph are changes too: not in a repository of
    // something else.
    struct stat st;
    if (stat((ctx.wiki_dir + "/.git").c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        root_kind_of(ctx.wiki_dir) != root_kind::wiki)
        return fail(ctx.wiki_dir + " is not a wiki (lorvan init makes one)");
    maintain_report report = maintain_wiki(ctx.wiki_dir, dry_run);
    print_maintain_report(report, stdout);
    fflush(stdout);
    if (report.busy)
        return fail("another maintenance of " + ctx.wiki_dir + " is running");
    return report.ok() ? EXIT_OK : fail("maintenance failed");
}

void declare_doctor(CLI::App &sub)
{
    CLI::Option *fixing = sub.add_flag("--fix", fix, "Remove leftover temporary files, and lock files that provably no process holds");
    sub.add_flag("--force", force,
                 "With --fix, also remove lock files whose holders cannot all be seen (only when no git runs)")
        ->needs(fixing);
}

int run_doctor(command_context &ctx)
{
    doctor_options options;
    options.fix = fix;
    options.force = force;
    doctor_report report = examine_wiki(ctx.wiki_dir, options);
    print_doctor_report(report, stdout);
    return report.exit_status();
}

} // namespace

// Neither opens the wiki: maintenance needs only git, and the doctor must see
// the settings as they are.
const command maintain_command = {"maintain", "Keep a large wiki fast: commit-graph, packing, settings", false,
                                  declare_maintain, run_maintain};
const command doctor_command = {"doctor", "Find (and with --fix, safely repair) what a crash leaves", false,
                                declare_doctor, run_doctor};
