// cv_avi_repair: finishes the AVI files that the recorder left unfinished.
//
//   cv_avi_repair [--check] [--] FILE...
//   cv_avi_repair --help | -h | --version
//
// One line per file: on standard output what was (or, with --check, would
// be) done, with the frames, audio bytes, damage stepped over and bytes
// dropped at the end; on standard error why a file was left unchanged, what
// failed, or a warning about what was kept. The exit status sums up all
// files (see usage()).
#include "avi_repair.h"

#include <stdio.h>
#include <string.h>

namespace {

enum exit_status {
    exit_done = 0,
    exit_refused = 1,
    exit_usage = 2,
    exit_io = 3,
    exit_needs_repair = 4,
    exit_damaged = 5,
};

int usage(FILE *to, int status)
{
    fprintf(to,
            "usage: cv_avi_repair [--check] FILE...\n"
            "Finishes AVI files that the recorder left unfinished (power cut, card pulled,\n"
            "process killed): keeps every whole chunk, steps over damage inside the file\n"
            "(blocks of zeros or of other bytes, frames of another recording) by marking it\n"
            "as JUNK where it lies, cuts what follows the last whole chunk, and writes the\n"
            "idx1 index and the final header, as the recorder's close would have.\n"
            "Finished files, files of other programs and files that a recording holds\n"
            "locked are left unchanged; so is a file whose repair cannot be completed\n"
            "(no room on the card for its index).\n"
            "\n"
            "  --check     only report what would be done; write nothing\n"
            "  --help, -h  this text\n"
            "  --version   the version\n"
            "  --          the arguments that follow are file names\n"
            "\n"
            "One line per file: FILE: N frames, N audio bytes, [N bytes of damage stepped\n"
            "over (at OFFSET: BYTES; ...), ]N bytes dropped at the end: repaired | would be\n"
            "repaired | already finished (standard output), or why the file was left\n"
            "unchanged (standard error).\n"
            "\n"
            "Exit status, for all files together (the first that applies):\n"
            "  3  a file could not be read or written\n"
            "  1  a file is not an unfinished AVI file of this recorder, or is in use\n"
            "     (left unchanged)\n"
            "  5  --check: a file would be repaired, and has damage inside to step over\n"
            "  4  --check: a file would be repaired (cut short at its end only)\n"
            "  0  every file is finished (or was finished now)\n"
            "  2  bad usage\n");
    return status;
}

// Higher rank wins when files end differently.
int Rank(int status)
{
    switch (status) {
    case exit_io: return 4;
    case exit_refused: return 3;
    case exit_damaged: return 2;
    case exit_needs_repair: return 1;
    default: return 0;
    }
}

// Room for the longest damage text: every listed span with offsets and
// lengths of 20 digits, and the count of the spans not listed.
constexpr size_t damage_text_size = 64 + size_t(repair_spans_listed) * 48 + 48;

// "N bytes of damage stepped over (at OFFSET: BYTES; ...), " or nothing, into
// text (damage_text_size bytes).
void DamageText(const repair_report &r, char *text)
{
    text[0] = '\0';
    if (r.damage_count == 0)
        return;
    size_t used = 0;
    auto add = [&](const char *format, unsigned long long a, unsigned long long b) {
        int n = snprintf(text + used, damage_text_size - used, format, a, b);
        if (n > 0)
            used += size_t(n) < damage_text_size - used ? size_t(n) : damage_text_size - used - 1;
    };
    add("%llu bytes of damage stepped over (", r.damaged, 0);
    for (uint32_t i = 0; i < r.damage_count && i < uint32_t(repair_spans_listed); i++)
        add(i ? "; at %llu: %llu" : "at %llu: %llu", r.spans[i].offset, r.spans[i].length);
    if (r.damage_count > uint32_t(repair_spans_listed))
        add("; and %llu more", r.damage_count - uint32_t(repair_spans_listed), 0);
    add("), ", 0, 0);
}

int RepairOne(const char *path, bool check_only)
{
    repair_report r;
    repair_outcome outcome = RepairAviFile(path, check_only, &r);
    if (r.unlocked)
        fprintf(stderr, "cv_avi_repair: %s: warning: the file system does not lock files; %s without a lock\n",
                path, check_only ? "looked at" : "finished");
    const char *done = "";
    int status = exit_done;
    switch (outcome) {
    case repair_done: done = "repaired"; break;
    case repair_needed:
        done = "would be repaired";
        status = r.damage_count ? exit_damaged : exit_needs_repair;
        break;
    case repair_already_finished: done = "already finished"; break;
    case repair_refused:
        fprintf(stderr, "cv_avi_repair: %s: %s; left unchanged\n", path, r.reason);
        return exit_refused;
    case repair_io_error:
        fprintf(stderr, "cv_avi_repair: %s: %s\n", path, r.reason);
        return exit_io;
    }
    char damage[damage_text_size];
    DamageText(r, damage);
    printf("%s: %u frames, %llu audio bytes, %s%llu bytes dropped at the end: %s\n", path,
           unsigned(r.video_frames), static_cast<unsigned long long>(r.audio_bytes), damage,
           static_cast<unsigned long long>(r.dropped), done);
    fflush(stdout);
    if (r.no_sequence_header)
        fprintf(stderr,
                "cv_avi_repair: %s: warning: the first frame kept carries no sequence header; "
                "players may not show the clip\n",
                path);
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    // Options may stand anywhere among the file names; "--" ends them.
    bool check_only = false;
    int files = 0;
    bool options = true;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (options && strcmp(a, "--") == 0) {
            options = false;
        } else if (options && (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0)) {
            return usage(stdout, exit_done);
        } else if (options && strcmp(a, "--version") == 0) {
            printf("cv_avi_repair %s\n", CV_VERSION);
            return exit_done;
        } else if (options && strcmp(a, "--check") == 0) {
            check_only = true;
        } else if (options && a[0] == '-' && a[1] != 0) {
            fprintf(stderr, "cv_avi_repair: unknown option %s\n", a);
            return usage(stderr, exit_usage);
        } else {
            argv[++files] = argv[i];  // the file names, in order, from argv[1] on
        }
    }
    if (files == 0)
        return usage(stderr, exit_usage);

    int status = exit_done;
    for (int i = 1; i <= files; i++) {
        int s = RepairOne(argv[i], check_only);
        if (Rank(s) > Rank(status))
            status = s;
    }
    return status;
}
