// Parse throughput of the bencode reader (a metainfo with 10,000 files) and of the
// XML parser (a skin-like document of about 1 MB), each beside references run on
// the same bytes in the same program: a bare scan that builds nothing, and for XML
// python3's xml.etree.ElementTree.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/metafile.h"
#include "runtime/xml.h"

namespace {

std::string Bencoded(const std::string &text)
{
    return std::to_string(text.size()) + ":" + text;
}

// A multi-file metainfo: 10,000 files in 100 folders (4.3 GB), one SHA-1 per 256 KiB piece.
const std::string &Metainfo()
{
    static const std::string text = [] {
        std::string files;
        int64_t total = 0;
        for (int i = 0; i < 10000; i++) {
            total += 400000 + i * 7;
            files += "d6:lengthi" + std::to_string(400000 + i * 7) + "e4:pathl" + Bencoded("folder" + std::to_string(i / 100)) +
                     Bencoded("file number " + std::to_string(i) + ".dat") + "ee";
        }
        // One hash per piece of 256 KiB, as standard readers check.
        std::string pieces(static_cast<size_t>(20 * ((total + 262143) / 262144)), 'p');
        return "d8:announce" + Bencoded("http://127.0.0.1:6969/announce") + "4:infod5:filesl" + files + "e4:name" +
               Bencoded("content") + "12:piece lengthi262144e6:pieces" + Bencoded(pieces) + "ee";
    }();
    return text;
}

// A skin-like document: scripts, dialogs with attribute-rich controls, texts.
const std::string &SkinText()
{
    static const std::string text = [] {
        std::string xml = "<?xml version=\"1.0\"?>\n<xml>\n  <Application>\n    <Dialog Name=\"Main\">\n";
        for (int i = 0; i < 6000; i++) {
            xml += "      <Control Type=\"Button\" Name=\"b" + std::to_string(i) +
                   "\" X=\"10\" Y=\"20\" Width=\"80\" Height=\"24\" Image=\"button.png\">\n"
                   "        <Text>Press &amp; hold " + std::to_string(i) + "</Text>\n"
                   "        <OnClick><Script>Call(\"Handler\", " + std::to_string(i) + ")</Script></OnClick>\n"
                   "      </Control>\n";
        }
        return xml + "    </Dialog>\n  </Application>\n</xml>\n";
    }();
    return text;
}

void BM_MetaFile_Parse10000Files(benchmark::State &state)
{
    const std::string &text = Metainfo();
    std::string copy = text;
    MetaFileStruct *meta = nullptr;
    MetaFile_Create(&meta);
    for (auto _ : state) {
        int loaded = MetaFile_LoadBuffer(meta, reinterpret_cast<uint8_t *>(copy.data()), static_cast<uint32_t>(copy.size()));
        benchmark::DoNotOptimize(loaded);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.counters["members"] = meta->memberCount;
    MetaFile_Destroy(&meta);
}
BENCHMARK(BM_MetaFile_Parse10000Files)->Unit(benchmark::kMillisecond);

// Reference: walks the same bencode structure without building or hashing anything.
int64_t BencodeScan(const char *p, const char *end)
{
    int64_t elements = 0;
    while (p < end) {
        char c = *p;
        if (c >= '0' && c <= '9') {
            int64_t length = 0;
            while (p < end && *p != ':')
                length = length * 10 + (*p++ - '0');
            p += 1 + length;
            elements++;
        } else if (c == 'i') {
            p = static_cast<const char *>(memchr(p, 'e', static_cast<size_t>(end - p))) + 1;
            elements++;
        } else {
            p++;
            elements += c != 'e';
        }
    }
    return elements;
}

void BM_Reference_BencodeScan(benchmark::State &state)
{
    const std::string &text = Metainfo();
    for (auto _ : state)
        benchmark::DoNotOptimize(BencodeScan(text.data(), text.data() + text.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Reference_BencodeScan)->Unit(benchmark::kMillisecond);

void BM_XML_Parse(benchmark::State &state)
{
    const std::string &text = SkinText();
    XMLStruct *xml = nullptr;
    XML_Create(&xml);
    for (auto _ : state)
        benchmark::DoNotOptimize(XML_Parse(xml, text.c_str()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.counters["nodes"] = xml->nodeCount;
    XML_Destroy(&xml);
}
BENCHMARK(BM_XML_Parse)->Unit(benchmark::kMillisecond);

// Reference: copies the text and finds every tag, building nothing.
void BM_Reference_XMLScan(benchmark::State &state)
{
    const std::string &text = SkinText();
    std::string copy;
    for (auto _ : state) {
        copy.assign(text);
        int64_t tags = 0;
        const char *p = copy.c_str(), *end = p + copy.size();
        while ((p = static_cast<const char *>(memchr(p, '<', static_cast<size_t>(end - p)))) != nullptr) {
            p = static_cast<const char *>(memchr(p, '>', static_cast<size_t>(end - p)));
            if (p == nullptr)
                break;
            tags++;
        }
        benchmark::DoNotOptimize(tags);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Reference_XMLScan)->Unit(benchmark::kMillisecond);

// Runs a python3 snippet on the same bytes (written to a file) and takes the time
// per run that python measured itself (the interpreter's start is not counted).
void PythonReference(benchmark::State &state, const std::string &text, const std::string &setup,
                     const std::string &work)
{
    std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("quenbry-bench-" + std::to_string(getpid()) + ".data");
    std::ofstream(file, std::ios::binary) << text;
    const int runs = 10;
    std::string command = "/usr/bin/python3 -c \"import sys,time; " + setup +
                          "; d=open(sys.argv[1],'rb').read(); t=time.perf_counter(); [" + work + " for _ in range(" +
                          std::to_string(runs) + ")]; print((time.perf_counter()-t)/" + std::to_string(runs) +
                          ")\" '" + file.string() + "' 2>/dev/null";
    for (auto _ : state) {
        double seconds = 0;
        if (FILE *pipe = popen(command.c_str(), "r")) {
            if (fscanf(pipe, "%lf", &seconds) != 1)
                seconds = 0;
            pclose(pipe);
        }
        if (seconds <= 0) {
            state.SkipWithError("python3 did not answer");
            break;
        }
        state.SetIterationTime(seconds);
    }
    std::filesystem::remove(file);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// Reference: python3's ElementTree (C accelerated) building its tree of the same text.
void BM_Reference_PythonElementTree(benchmark::State &state)
{
    PythonReference(state, SkinText(), "import xml.etree.ElementTree as E", "E.fromstring(d)");
}
BENCHMARK(BM_Reference_PythonElementTree)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Reference: libtorrent reading the same metainfo (bdecode, info hash, file list).
void BM_Reference_LibtorrentTorrentInfo(benchmark::State &state)
{
    PythonReference(state, Metainfo(), "import libtorrent as lt", "lt.torrent_info(d)");
}
BENCHMARK(BM_Reference_LibtorrentTorrentInfo)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
