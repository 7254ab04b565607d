// Helpers of the image tests: a scratch folder, files in and out, the reference
// tools (Pillow, ImageMagick, libjpeg-turbo, giflib, netpbm) run as commands, and
// the netpbm images they write.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace image_tools {

// A folder of its own under the system's temporary folder, removed with the object.
class ScratchDir {
public:
    ScratchDir()
    {
        static int counter = 0;
        path_ = std::filesystem::temp_directory_path() /
                ("quenbry-img-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    std::string operator/(const std::string &name) const { return (path_ / name).string(); }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

inline std::vector<uint8_t> ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void WriteFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Runs a shell command; true when it exits with 0.
inline bool RunCommand(const std::string &command)
{
    return std::system(command.c_str()) == 0;
}

// True when every program named exists (the reference tools tools/setup.sh installs).
inline bool Have(std::initializer_list<const char *> programs)
{
    for (const char *p : programs)
        if (!std::filesystem::exists(p))
            return false;
    return true;
}

// A binary netpbm image (P5 grey or P6 colour), as the tools write it.
struct Pnm {
    int width = 0, height = 0, channels = 0;
    std::vector<uint8_t> pixels; // rows from the top
};

inline bool ReadPnm(const std::string &path, Pnm *image)
{
    std::vector<uint8_t> bytes = ReadFile(path);
    size_t at = 0;
    auto token = [&]() {
        std::string t;
        while (at < bytes.size()) {
            char c = static_cast<char>(bytes[at]);
            if (c == '#') {
                while (at < bytes.size() && bytes[at] != '\n')
                    at++;
            } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
                if (!t.empty())
                    break;
                at++;
            } else {
                t += c;
                at++;
            }
        }
        return t;
    };
    std::string magic = token();
    if (magic != "P5" && magic != "P6")
        return false;
    image->channels = magic == "P5" ? 1 : 3;
    image->width = std::atoi(token().c_str());
    image->height = std::atoi(token().c_str());
    token(); // maximum value, 255
    at++;
    size_t size = size_t(image->width) * image->height * image->channels;
    if (bytes.size() < at + size)
        return false;
    image->pixels.assign(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + size));
    return true;
}

inline void WritePpm(const std::string &path, int width, int height, const std::vector<uint8_t> &rgb)
{
    std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    std::vector<uint8_t> bytes(header.begin(), header.end());
    bytes.insert(bytes.end(), rgb.begin(), rgb.end());
    WriteFile(path, bytes);
}

} // namespace image_tools
