// Paths into the build tree and whole-file reads for the tests that run the built
// programs as children.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace built_files {

// A file of the build tree, as an absolute path.
inline std::string Built(const char *name)
{
    // ctest runs the tests in <build>/tests; QUENBRY_BINARY_DIR names <build> elsewhere.
    const char *binary = std::getenv("QUENBRY_BINARY_DIR");
    return std::filesystem::absolute(std::string(binary ? binary : "..") + "/" + name).string();
}

// The whole file as bytes; empty when it cannot be read.
inline std::string ReadText(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace built_files
