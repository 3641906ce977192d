// Helpers shared by the AVI writer tests: a scratch directory per test and
// readers for the files the writer leaves behind.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "avi_internal.h"

using bytes = std::vector<unsigned char>;

// A file that cannot be opened gives an empty vector, the same as an empty file, so check the size
// before reading at offsets.
inline bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string &path, const bytes &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
}

// -1 tells a missing file from an empty one, which gives 0.
inline off_t file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The offset is not checked against the size: off + 4 must lie within b.
inline uint32_t u32_at(const bytes &b, size_t off) { return avi_get_u32(b.data() + off); }
inline uint32_t u16_at(const bytes &b, size_t off) { return avi_get_u16(b.data() + off); }
inline std::string code_at(const bytes &b, size_t off) {
    return std::string(reinterpret_cast<const char *>(b.data() + off), 4);
}

// An index entry as it is stored, read back in host terms.
struct entry_view {
    std::string tag;
    uint32_t flags, offset, size;
    bool operator==(const entry_view &o) const {
        return tag == o.tag && flags == o.flags && offset == o.offset && size == o.size;
    }
};
// gtest prints a failed comparison through this, as (00db, 0x10, 2048, 1001). std::hex stays set
// on a stream, so std::dec must follow the flags or the offset and size would print in hex.
inline std::ostream &operator<<(std::ostream &os, const entry_view &e) {
    return os << "(" << e.tag << ", 0x" << std::hex << e.flags << std::dec << ", " << e.offset
              << ", " << e.size << ")";
}
inline entry_view entry_at(const unsigned char *p) {
    return {std::string(reinterpret_cast<const char *>(p), 4), avi_get_u32(p + 4),
            avi_get_u32(p + 8), avi_get_u32(p + 12)};
}
// The result is a copy, so it stays valid when a later chunk makes the index grow and move.
inline entry_view index_entry(const avi_file *avi, int i) {
    return entry_at(reinterpret_cast<const unsigned char *>(&avi->index[i]));
}

// A fresh directory per test, removed with its contents afterwards.
class scratch_dir {
public:
    scratch_dir() {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/avi_test.XXXXXX";
        // mkdtemp replaces the X's in place, so it needs a writable buffer that ends in a zero
        // byte.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) ADD_FAILURE() << "mkdtemp failed";
        path_ = buf.data();
    }
    ~scratch_dir() {
        // The quotes keep a TMPDIR with spaces in one argument.
        std::string cmd = "rm -rf '" + path_ + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path_.c_str());
    }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The recorder's usual file: MPEG-4 video and one 8 kHz G.711 track.
inline avi_file *create_recording(const std::string &path, int tracks = 1) {
    avi_file *avi = AVI_create_output_file(path.c_str());
    if (!avi) return nullptr;
    EXPECT_EQ(AVI_set_video_stream(avi, 320, 240, 25.0, "FMP4"), 0);
    // Audio chunks go to the track set last: with tracks = 2 they are tagged 02wb.
    for (int k = 0; k < tracks; k++) {
        EXPECT_EQ(AVI_set_audio_stream(avi, 1, 8000, 8, 7, 64), 0);
    }
    return avi;
}

// Distinct bytes, so a misplaced chunk shows.
inline bytes pattern(size_t n, unsigned seed = 1) {
    bytes b(n);
    // Seed 1 gives 31, 38, 45 and so on, seed 2 starts at 62. As 7 is odd, a run repeats only
    // after 256 bytes.
    for (size_t i = 0; i < n; i++) b[i] = static_cast<unsigned char>(seed * 31 + i * 7);
    return b;
}
