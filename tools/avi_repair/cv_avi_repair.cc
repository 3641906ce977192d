// cv_avi_repair: finishes the AVI files that the recorder left unfinished.
//
//   cv_avi_repair [--check] FILE...
//
// One line per file: on standard output what was (or, with --check, would
// be) done, with the frames, audio bytes and bytes dropped at the end; on
// standard error why a file was left unchanged or what failed. The exit
// status sums up all files (see usage()).
#include "avi_repair.h"

#include <cstdio>
#include <cstring>

namespace {

// Repairs, or with --check only examines, each AVI file named on the command line and folds the
// results into one exit status. main reads the options up to the first file name, then passes the
// paths one by one to RepairOne, which turns the outcome of RepairAviFile into a line of text and
// a status. Rank decides which status survives. A refused or failed file does not stop the later
// ones. The enum values are the process's exit codes and are spelled out in the usage text, so the
// two must change together.
enum exit_status {
    exit_done = 0,
    exit_refused = 1,
    exit_usage = 2,
    exit_io = 3,
    exit_needs_repair = 4,
};

int usage(FILE *to, int status)
{
    std::fprintf(to,
                 "usage: cv_avi_repair [--check] FILE...\n"
                 "Finishes AVI files that the recorder left unfinished (power cut, card pulled,\n"
                 "process killed): keeps every whole chunk, cuts what follows the last one,\n"
                 "and writes the idx1 index and the final header, as the recorder's close\n"
                 "would have. Finished files and files of other programs are left unchanged.\n"
                 "Run it only on files that no recording is writing.\n"
                 "\n"
                 "  --check   only report what would be done; write nothing\n"
                 "  --help    this text\n"
                 "\n"
                 "One line per file: FILE: N frames, N audio bytes, N bytes dropped at the end:\n"
                 "repaired | would be repaired | already finished (standard output), or why the\n"
                 "file was left unchanged (standard error).\n"
                 "\n"
                 "Exit status, for all files together (the first that applies):\n"
                 "  3  a file could not be read or written\n"
                 "  1  a file is not an unfinished AVI file of this recorder (left unchanged)\n"
                 "  4  --check: a file would be repaired\n"
                 "  0  every file is finished (or was finished now)\n"
                 "  2  bad usage\n");
    return status;
}

// Higher rank wins when files end differently.
int Rank(int status)
{
    // The numeric values cannot be compared directly: 4 (needs repair) must lose to 1 (refused),
    // and both to 3 (I/O error).
    switch (status) {
    case exit_io: return 3;
    case exit_refused: return 2;
    case exit_needs_repair: return 1;
    default: return 0;
    }
}

int RepairOne(const char *path, bool check_only)
{
    repair_report r;
    repair_outcome outcome = RepairAviFile(path, check_only, &r);
    // An outcome that gets no case below would print an empty ending and count as exit_done.
    const char *done = "";
    int status = exit_done;
    switch (outcome) {
    case repair_done: done = "repaired"; break;
    case repair_needed: done = "would be repaired"; status = exit_needs_repair; break;
    case repair_already_finished: done = "already finished"; break;
    case repair_refused:
        std::fprintf(stderr, "cv_avi_repair: %s: %s; left unchanged\n", path, r.reason);
        return exit_refused;
    case repair_io_error:
        std::fprintf(stderr, "cv_avi_repair: %s: %s\n", path, r.reason);
        return exit_io;
    }
    std::printf("%s: %u frames, %llu audio bytes, %llu bytes dropped at the end: %s\n", path,
                unsigned(r.video_frames), static_cast<unsigned long long>(r.audio_bytes),
                static_cast<unsigned long long>(r.dropped), done);
    // Standard output is buffered when it goes to a pipe or file; flushing per file keeps its
    // lines in order with those on standard error.
    std::fflush(stdout);
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    bool check_only = false;
    // argc stands for "no file found" and leads to the usage error after the loop, as does a "--"
    // with nothing behind it.
    int first_file = argc;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--help") == 0)
            return usage(stdout, exit_done);
        if (std::strcmp(argv[i], "--check") == 0) {
            check_only = true;
        } else if (std::strcmp(argv[i], "--") == 0) {
            // Names that start with a dash can follow: with "-- -a.avi", first_file is 2.
            first_file = i + 1;
            break;
        } else if (argv[i][0] == '-' && argv[i][1] != 0) {
            std::fprintf(stderr, "cv_avi_repair: unknown option %s\n", argv[i]);
            return usage(stderr, exit_usage);
        } else {
            // A lone "-" also lands here, as a path. Option parsing ends, so in "a.avi --check"
            // the second word is a file name and check_only stays false.
            first_file = i;
            break;
        }
    }
    if (first_file >= argc)
        return usage(stderr, exit_usage);

    int status = exit_done;
    for (int i = first_file; i < argc; i++) {
        int s = RepairOne(argv[i], check_only);
        // Statuses 4, 1, 0 in turn leave 1.
        if (Rank(s) > Rank(status))
            status = s;
    }
    return status;
}
