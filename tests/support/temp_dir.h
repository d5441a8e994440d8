/*
 * The constructor makes a uniquely named folder and the destructor deletes the tree, while the
 * helpers write and read files in binary mode. The static ones take full paths and work without an
 * object.
 */
#pragma once
// A fresh folder under /tmp for one test, removed with everything in it.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/fs.h"

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/mailvet-test-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        // The variable keeps the folder when it is set at all, even to an empty value.
        if (!std::getenv("MAILVET_KEEP_TEMP")) platform::RemoveTree(path_);
    }
    // A copy would remove the folder while the first object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

    // Writes a file (creating its folders) with the bytes given.
    std::string Write(const std::string& rel, const std::string& content) const {
        std::string full = *this / rel;
        platform::CreateDirs(platform::DirName(full));
        std::ofstream out(full, std::ios::binary);
        out << content;
        return full;
    }
    std::string Read(const std::string& rel) const { return Slurp(*this / rel); }

    static void WriteFile(const std::string& full, const std::string& content) {
        std::ofstream out(full, std::ios::binary);
        out << content;
    }

    // A file that cannot be opened reads as empty, just like an empty one.
    static std::string Slurp(const std::string& full) {
        std::ifstream in(full, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    std::string path_;
};
