// Fuzz target: text through the XML parser, then path and name searches, merging
// into a second document, the size estimate, the writer and text decoding.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/xml.h"

static XMLStruct *XmlFuzz_Document(int merging)
{
    XMLStruct *xml = nullptr;
    XML_Create(&xml);
    XML_SetAppend(xml, merging);
    XML_SetMerge(xml, merging);
    return xml;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static XMLStruct *single = XmlFuzz_Document(0);
    static XMLStruct *merged = XmlFuzz_Document(1);
    if (size > (1u << 20))
        return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    XML_Parse(single, text.c_str());
    XML_Find(single, nullptr, "a.b.c");
    XML_Find(single, nullptr, "xml.Application.Options");
    XMLNodeStruct *found = nullptr;
    XML_FindByName(single, nullptr, XML_ANY_DEPTH, "a", 0, &found);
    if (found)
        XML_FindByName(single, found, XML_ANY_DEPTH, "a", 1, &found);
    int32_t estimate = 0;
    if (XML_EstimateSize(single, &estimate)) {
        std::vector<char> buffer(static_cast<size_t>(estimate) + 1);
        int32_t length = 0;
        XML_Write(single, buffer.data(), estimate + 1, &length);
    }
    // Every value decoded into a small buffer, so truncation paths run too.
    char plain[64];
    for (XMLNodeStruct *node = single->root; node; node = node->next) {
        if (node->value)
            XML_DecodeText(node->value, plain, sizeof(plain));
        for (XMLNodeStruct *attribute = node->attributes; attribute; attribute = attribute->next)
            if (attribute->value)
                XML_DecodeText(attribute->value, plain, sizeof(plain));
    }
    XML_DecodeText(text.c_str(), plain, sizeof(plain));
    // Merging the same text twice joins every node with itself.
    XML_Clear(merged);
    XML_Parse(merged, text.c_str());
    XML_Parse(merged, text.c_str());
    return 0;
}
