// XML documents: the parser's stated quirks, path search with backtracking, search
// by name, merging, exact writer output, save/load round trip, the size estimate,
// text decoding and documents nested far deeper than any stack would allow.
#include "runtime/xml.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

// Each test starts with an empty document with default settings, so append, merge and the writer's
// options have to be switched on where they are needed.
class XMLTest : public ::testing::Test {
protected:
    void SetUp() override { XML_Create(&xml); }
    void TearDown() override { XML_Destroy(&xml); }

    // Returns the document as the writer lays it out, cut by the reported length and not by a
    // terminator, so a wrong length shows up in the comparisons.
    std::string Write(int32_t size = 1 << 20)
    {
        std::vector<char> buffer(static_cast<size_t>(size));
        int32_t length = 0;
        EXPECT_EQ(XML_Write(xml, buffer.data(), size, &length), 1);
        return std::string(buffer.data(), static_cast<size_t>(length));
    }

    // Tells a path that leads nowhere from a node that has no value; a null start node means the
    // search begins at the root.
    std::string ValueAt(const char *path)
    {
        XMLNodeStruct *node = XML_Find(xml, nullptr, path);
        if (node == nullptr)
            return "<none>";
        return node->value ? node->value : "<null>";
    }

    // Names of the tree in a compact form: name(children) with [value] when there is one.
    static std::string Shape(const XMLNodeStruct *node)
    {
        // Siblings are handled by the loop and children by recursion, one call for each level, so
        // the deeply nested tests check node counts instead. Attributes are left out, an empty
        // value looks the same as none, and a null node gives an empty string.
        std::string out;
        for (; node; node = node->next) {
            if (!out.empty())
                out += ' ';
            out += node->name;
            if (node->value && *node->value)
                out += "[" + std::string(node->value) + "]";
            if (node->children)
                out += "(" + Shape(node->children) + ")";
        }
        return out;
    }

    XMLStruct *xml = nullptr;
};

// The instruction becomes the root and the element after it becomes its child, yet a path starts
// at that element: "a.b" matches without naming "xml".
TEST_F(XMLTest, ProcessingInstructionIsTransparentToPaths)
{
    XML_Parse(xml, "<?xml version = \"1.0\"?>\n<a>\n  <b>x</b>\n</a>\n");
    XMLNodeStruct *root = nullptr;
    ASSERT_EQ(XML_GetRoot(xml, &root), 1);
    EXPECT_EQ(root->kind, XML_KIND_PROCESSING);
    EXPECT_STREQ(root->name, "xml");
    ASSERT_NE(root->attributes, nullptr);
    EXPECT_STREQ(root->attributes->name, "version");
    EXPECT_STREQ(root->attributes->value, "1.0");
    ASSERT_NE(root->children, nullptr);
    EXPECT_STREQ(root->children->name, "a");
    EXPECT_EQ(ValueAt("a.b"), "x");
    // Path segments match names in any case.
    EXPECT_EQ(ValueAt("A.B"), "x");
    EXPECT_EQ(ValueAt("a.c"), "<none>");
}

// The text to parse and what Shape must return for it; an empty shape stands for a document
// without nodes.
struct ParseCase {
    const char *text;
    const char *shape;
};

TEST_F(XMLTest, ParserQuirks)
{
    // A stray end tag is one that does not match the innermost open element. In "<a></b>x</a>" the
    // "</b>" opens b with the value x, and "</a>" then does not match b either, so it opens a
    // second a inside it. A prefix such as "s:" is not part of the node's name, though the writer
    // still puts it out.
    const std::vector<ParseCase> cases = {
        // Text after an end tag is not kept; an empty element's value is what follows it.
        {"<a><b>x</b>tail</a>", "a(b[x])"},
        {"<a/>text<b />more", "a[text] b[more]"},
        {"<a><br/>after</a>", "a(br[after])"},
        // A stray end tag opens an element of that name, which nests all that follows.
        {"<a></b>x</a>", "a(b[x](a))"},
        {"</z><y/>", "z(y)"},
        // Unclosed elements end at the end of the text.
        {"<a><b><c>deep", "a(b(c[deep]))"},
        // Comments, CDATA and <br> stay inside the surrounding text.
        {"<a>one<!-- c --></a>", "a[one<!-- c -->]"},
        {"<a>x<![CDATA[<b>]]>y</a>", "a[x<![CDATA[<b>]]>y]"},
        {"<a>1<BR>2</a>", "a[1<BR>2]"},
        // Blanks around names and values.
        {"< a >  v  </a>", "a[v]"},
        {"<a>\r\n\t v \t\r\n</A>", "a[v]"},
        // A '<' before the tag's '>' ends nothing; the scan goes on from there.
        {"<a<b>c</b>", "b[c]"},
        {"<!DOCTYPE html><p>x</p>", "DOCTYPE(p[x])"},
        {"<?pi?><a/>", "pi(a)"},
        {"<s:Envelope><s:Body>v</s:Body></s:Envelope>", "Envelope(Body[v])"},
        {"", ""},
        {"no tags at all", ""},
        {"<", ""},
        {"<a", ""},
        {"<>", ""},
    };
    for (const auto &c : cases) {
        // Append is off here, so each parse replaces the tree of the case before and one document
        // serves them all.
        XML_Parse(xml, c.text);
        EXPECT_EQ(Shape(xml->root), c.shape) << c.text;
    }
}

TEST_F(XMLTest, AttributesKeepWhatTheyHold)
{
    // Only double quotes delimit a value. Single quotes stay part of it, and references such as
    // "&amp;" are kept as written, since decoding is a separate step.
    XML_Parse(xml, "<a x=1 y = \"two words\" z='single' w=\"\" flag v=\"a&amp;b\"   />");
    XMLNodeStruct *a = xml->root;
    ASSERT_NE(a, nullptr);
    // The lone slash after the blanks closes the element and is not taken for a seventh attribute.
    EXPECT_EQ(a->children, nullptr);
    const char *value = nullptr;
    EXPECT_EQ(XML_GetAttributeValue(a, "X", &value), 1);
    EXPECT_STREQ(value, "1");
    EXPECT_EQ(XML_GetAttributeValue(a, "y", &value), 1);
    EXPECT_STREQ(value, "two words");
    EXPECT_EQ(XML_GetAttributeValue(a, "z", &value), 1);
    EXPECT_STREQ(value, "'single'");
    // An empty value and a missing one both count as no value, so 0 here does not mean that the
    // attribute is absent; finding "FLAG" by name still succeeds.
    EXPECT_EQ(XML_GetAttributeValue(a, "w", &value), 0);
    EXPECT_EQ(XML_GetAttributeValue(a, "flag", &value), 0);
    XMLNodeStruct *attribute = nullptr;
    EXPECT_EQ(XML_FindAttribute(a, "FLAG", &attribute), 1);
    EXPECT_EQ(XML_GetAttributeValue(a, "v", &value), 1);
    EXPECT_STREQ(value, "a&amp;b");
    const char *name = nullptr;
    EXPECT_EQ(XML_GetAttributeAtNameValue(a, 1, &name, &value), 1);
    EXPECT_STREQ(name, "y");
    // Positions count from 0, so the six attributes take 0 to 5 and 6 is the first one out of
    // range.
    EXPECT_EQ(XML_GetAttributeAt(a, 6, &attribute), 0);
    // Names must be unique within an element regardless of case, so "Y" is refused because of "y".
    EXPECT_EQ(XML_AddAttribute(xml, a, "Y", "again"), 0);
    EXPECT_EQ(XML_AddAttribute(xml, a, "Size", "123"), 1);
    char size[XML_NAME_SIZE];
    EXPECT_EQ(XML_GetSizeAttribute(a, size), 1);
    EXPECT_STREQ(size, "123");
}

TEST_F(XMLTest, PathSearchBacktracksOverSameNamedSiblings)
{
    XML_Parse(xml, "<r><a><c/></a><a><b>second</b></a><a><b>third</b><d>x</d></a></r>");
    // The first a has only c below it, so the search backs up and tries the next a. For "r.a.d" it
    // passes over two of them before the third one fits.
    EXPECT_EQ(ValueAt("r.a.b"), "second");
    EXPECT_EQ(ValueAt("r.a.d"), "x");
    XMLNodeStruct *found = nullptr;
    // With the last argument set to 1 the result is the first child of the matched node, here c
    // below the first a, and not the node itself.
    ASSERT_EQ(XML_FindPath(xml, nullptr, "r.a", &found, 1), 1);
    EXPECT_STREQ(found->name, "c");
    EXPECT_EQ(XML_FindChildren(xml, "r.a.b"), nullptr);
    // The pointer held c from the search above, so the null afterwards shows that a failed search
    // resets it.
    EXPECT_EQ(XML_FindPath(xml, nullptr, "r.x", &found, 0), 0);
    EXPECT_EQ(found, nullptr);
    // A search from a node covers it and its following siblings.
    XMLNodeStruct *second = xml->root->children->next;
    // Starting at the second a, which has no d, the search must go on to the third to reach the
    // same node as the full path.
    EXPECT_EQ(XML_Find(xml, second, "a.d"), XML_Find(xml, nullptr, "r.a.d"));
}

TEST_F(XMLTest, FindByNameTakesTheShallowestFirst)
{
    // In document order "deep" comes first, but it lies at level 2 while "one" and "two" lie at
    // level 1. Levels count from 0 at r, so a limit of 1 still reaches "one" and a limit of 0 sees
    // r alone.
    XML_Parse(xml, "<r><x><k>deep</k></x><k>one</k><k>two</k></r>");
    XMLNodeStruct *found = nullptr;
    ASSERT_EQ(XML_FindByName(xml, nullptr, XML_ANY_DEPTH, "K", 0, &found), 1);
    EXPECT_STREQ(found->value, "one");
    EXPECT_EQ(XML_FindByName(xml, nullptr, 1, "k", 0, &found), 1);
    EXPECT_EQ(XML_FindByName(xml, nullptr, 0, "k", 0, &found), 0);
    // Continuing after a match.
    XMLNodeStruct *first = nullptr;
    XML_FindByName(xml, nullptr, XML_ANY_DEPTH, "k", 0, &first);
    // The 1 makes the search go on after the given node and not return that node again.
    ASSERT_EQ(XML_FindByName(xml, first, XML_ANY_DEPTH, "k", 1, &found), 1);
    EXPECT_STREQ(found->value, "two");
}

TEST_F(XMLTest, MergeJoinsNodesWithTheSameAttributes)
{
    XMLNodeStruct *a = nullptr, *c = nullptr;
    XML_AddElement(xml, nullptr, &a, nullptr, "a");
    XML_AddAttribute(xml, a, "k", "1");
    XML_AddElement(xml, a, &c, nullptr, "c");
    // Append keeps the present tree when more text is parsed, and merge then joins new nodes to it
    // where name and attributes agree.
    XML_SetAppend(xml, 1);
    XML_SetMerge(xml, 1);
    XML_Parse(xml, "<A K=\"1\"><b/></A>");
    // "A" with "K" joins the existing a because names compare without case; its child b is added
    // after c.
    EXPECT_EQ(Shape(xml->root), "a(c b)");
    XML_Parse(xml, "<a k=\"2\"><d/></a>");
    // The value of k differs, so the node is not joined and becomes a second top-level element.
    EXPECT_EQ(Shape(xml->root), "a(c b) a(d)");
    // Deeper levels merge by the same rule; the existing node keeps its value.
    XML_Parse(xml, "<a k=\"2\"><d>new</d><e/></a>");
    // Had the value been taken over, the shape would read "d[new]".
    EXPECT_EQ(Shape(xml->root), "a(c b) a(d e)");
    XMLNodeStruct *second = xml->root->next;
    // Children moved in from the parsed tree must point to the node that was kept, since the one
    // they came from does not stay in the tree.
    EXPECT_EQ(second->children->parent, second);
    EXPECT_EQ(second->children->next->parent, second);
    XML_Parse(xml, "<a k=\"2\"><d><f/></d></a>");
    EXPECT_EQ(Shape(xml->root), "a(c b) a(d(f) e)");
    EXPECT_EQ(second->children->children->parent, second->children);
}

TEST_F(XMLTest, WriterOutputIsExact)
{
    // The instruction adds no level of indentation: its child starts at column 0 and each level
    // below adds four blanks. "<Empty></Empty>" comes out self-closed, as an element without value
    // or children is written the same way however it was spelled.
    XML_Parse(xml, "<?xml version=\"1.0\"?><xml><Application name=\"x\"><Options/><Empty></Empty>"
                   "<Text>v</Text><p:q>w</p:q></Application></xml>");
    EXPECT_EQ(Write(), "<?xml version=\"1.0\"?>\n"
                       "<xml>\n"
                       "    <Application name=\"x\">\n"
                       "        <Options />\n"
                       "        <Empty />\n"
                       "        <Text>v</Text>\n"
                       "        <p:q>w</p:q>\n"
                       "    </Application>\n"
                       "</xml>\n");
    XML_SetNoSelfClose(xml);
    XML_SetNoNewlines(xml);
    // Indentation is independent of line breaks: with one blank per level, Application gets one
    // and its children two, all on a single line.
    XML_SetIndent(xml, 1);
    EXPECT_EQ(Write(), "<?xml version=\"1.0\"?><xml> <Application name=\"x\">  <Options></Options>  <Empty></Empty>"
                       "  <Text>v</Text>  <p:q>w</p:q> </Application></xml>");
}

TEST_F(XMLTest, EmptyElementWithAttribute)
{
    XML_Parse(xml, "<a x=\"1\"/>");
    EXPECT_EQ(Write(), "<a x=\"1\" />\n");
    XML_SetNoSelfClose(xml);
    // Turning off self-closing changes only the end of the tag; the attribute stays where it was.
    EXPECT_EQ(Write(), "<a x=\"1\"></a>\n");
}

TEST_F(XMLTest, WriteFailsAtTheBoundary)
{
    // The indented text is 4 + 22 + 5 = 31 bytes long, and the writer wants 10 bytes of room
    // beyond it. A buffer of 41 therefore succeeds and one of 40 fails, although the text alone
    // would fit in both.
    XML_Parse(xml, "<a><b>0123456789</b></a>");
    std::string whole = Write();
    std::vector<char> buffer(whole.size() + 10);
    int32_t length = 0;
    EXPECT_EQ(XML_Write(xml, buffer.data(), static_cast<int32_t>(whole.size() + 10), &length), 1);
    LogCapture log;
    EXPECT_EQ(XML_Write(xml, buffer.data(), static_cast<int32_t>(whole.size() + 9), &length), 0);
    EXPECT_TRUE(log.Contains("Buffer boundary hit")) << log.Text();
    EXPECT_EQ(XML_Write(xml, buffer.data(), 5, &length), 0);
}

TEST_F(XMLTest, DecodeText)
{
    struct Case {
        const char *text;
        int32_t size;
        int result;
        const char *plain;
    };
    // The size includes the terminator, so 4 leaves room for three characters; when the text is
    // cut short the result is 0 but the output is still terminated. Numbers are taken modulo 256:
    // 321 - 256 = 65 is 'A'. In "&#x41;" the 'x' counts as 120 - 48 = 72, giving 72 * 100 + 4 * 10
    // + 1 = 7241, which leaves 73, 'I'. Inside CDATA nothing is decoded and the markers are
    // dropped.
    const std::vector<Case> cases = {
        {"&#65;&#9;x", 64, 1, "A\tx"},
        {"&gt;&LT;&amp;&quot;&nbsp;&apos;", 64, 1, "><&\" '"},
        {"&copy;", 64, 1, "\xA9"},
        {"&#321;", 64, 1, "A"},        // modulo 256
        {"&#x41;", 64, 1, "I"},        // each character worth its code less '0'
        {"&#1234;", 64, 1, "&#1234;"}, // more than three characters: not a reference
        {"&unknown;", 64, 1, "&unknown;"},
        {"a\r\nb", 64, 1, "ab"},
        {"1<br>2<BR>3", 64, 1, "1\n2\n3"},
        {"<![CDATA[&amp;<x>]]>z", 64, 1, "&amp;<x>z"},
        {"<![CDATA[open", 64, 1, "open"},
        {"<x>", 64, 1, "<x>"},
        {"abcdef", 4, 0, "abc"},
        {"abc", 4, 1, "abc"},
        {"<![CDATA[abcdef]]>", 4, 0, "abc"},
        {"&", 64, 1, "&"},
        {"&#", 64, 1, "&#"},
        {"&#;", 64, 1, "&#;"},
    };
    for (const auto &c : cases) {
        std::vector<char> output(static_cast<size_t>(c.size));
        EXPECT_EQ(XML_DecodeText(c.text, output.data(), c.size), c.result) << c.text;
        EXPECT_STREQ(output.data(), c.plain) << c.text;
    }
    LogCapture log;
    char output[16];
    // The text ends after two characters of the reference, and the message shows them filled up to
    // three with a blank.
    XML_DecodeText("&un", output, sizeof(output));
    EXPECT_TRUE(log.Contains("Unknown escape character (&)[un ]")) << log.Text();
}

TEST_F(XMLTest, ValuesSetInPlaceWhenTheyFit)
{
    XML_Parse(xml, "<a>  longer value </a>");
    XMLNodeStruct *a = xml->root;
    // The blanks around the value were trimmed by the parser. The pointer is kept to tell whether
    // later values reuse this storage or get new storage.
    char *storage = a->value;
    EXPECT_STREQ(storage, "longer value");
    XML_SetValue(a, xml, "short");
    EXPECT_EQ(a->value, storage);
    XML_SetValue(a, xml, "a value that is longer than before");
    EXPECT_NE(a->value, storage);
    EXPECT_STREQ(a->value, "a value that is longer than before");
    char outside[] = "outside";
    // The node now points to memory it does not own. The next value would fit there, but it must
    // go elsewhere and leave the caller's array unchanged.
    XML_SetValuePointer(a, outside);
    XML_SetValue(a, xml, "x");
    EXPECT_STREQ(outside, "outside");
    char copy[4];
    XML_CopyValue(a, copy, sizeof(copy));
    EXPECT_STREQ(copy, "x");
}

TEST_F(XMLTest, BuildAndDelete)
{
    // The fourth argument of XML_AddElement is the sibling to insert after; null puts the element
    // at the end. So b lands between a and c although c was added first, and passing root as the
    // sibling is what makes top a second top-level element.
    XMLNodeStruct *root = nullptr, *a = nullptr, *b = nullptr, *c = nullptr, *top = nullptr;
    XML_AddElement(xml, nullptr, &root, nullptr, "root");
    XML_AddElement(xml, nullptr, &a, nullptr, "a"); // later top-level elements go below the root
    XML_AddElement(xml, root, &c, nullptr, "c");
    XML_AddElement(xml, root, &b, a, "b");
    XML_AddElement(xml, nullptr, &top, root, "top");
    EXPECT_EQ(Shape(xml->root), "root(a b c) top");
    XML_AddAttribute(xml, b, "x", "1");
    XMLNodeStruct *child = nullptr;
    XML_AddElement(xml, b, &child, nullptr, "inner");
    int32_t before = xml->nodeCount;
    XML_DeleteNode(xml, b);
    // Attributes count as nodes too: b, its attribute x and its child inner make three.
    EXPECT_EQ(xml->nodeCount, before - 3);
    EXPECT_EQ(Shape(xml->root), "root(a c) top");
    // These two deletions take the last top-level node and then the first child of root, so both
    // ends of a sibling list get relinked.
    XML_DeleteNode(xml, top);
    XML_DeleteNode(xml, a);
    EXPECT_EQ(Shape(xml->root), "root(c)");
}

// Gives each test its own folder, named after the process and the test so that runs side by side
// do not share files. Anything left there under the same name is removed first.
class XMLFiles : public XMLTest {
protected:
    void SetUp() override
    {
        XMLTest::SetUp();
        folder = std::filesystem::temp_directory_path() /
                 ("quenbry-xml-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
    }
    void TearDown() override
    {
        std::filesystem::remove_all(folder);
        XMLTest::TearDown();
    }
    static std::string Read(const std::filesystem::path &path)
    {
        // Binary mode keeps line ends as they are, so the contents can be compared byte for byte
        // with the writer's output.
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::filesystem::path folder;
};

TEST_F(XMLFiles, SaveLoadRoundTrip)
{
    XMLNodeStruct *root = nullptr, *node = nullptr, *file = nullptr;
    XML_AddElement(xml, nullptr, &root, nullptr, "Kick");
    XML_AddElement(xml, root, &node, nullptr, "OutputPath");
    XML_SetValue(node, xml, "C:\\Games\\Data\\");
    for (int i = 0; i < 3; i++) {
        XML_AddElement(xml, root, &file, nullptr, "File");
        XML_AddAttribute(xml, file, "Size", std::to_string(1000 * i).c_str());
        // The reference in the name has to survive unchanged, which works because neither parser
        // nor writer decodes or encodes attribute values.
        XML_AddAttribute(xml, file, "Name", ("part &amp; " + std::to_string(i)).c_str());
    }
    // The folder "sub" does not exist yet, so saving has to create it.
    std::string path = (folder / "sub" / "resume.kick").string();
    ASSERT_EQ(XML_Save(xml, path.c_str()), 1);
    std::string saved = Read(path);
    EXPECT_EQ(saved, Write());

    XMLStruct *loaded = nullptr;
    XML_Create(&loaded);
    ASSERT_EQ(XML_Load(loaded, path.c_str()), 1);
    char name[XML_NAME_SIZE];
    // Loading also records the path in the document, in a buffer of XML_NAME_SIZE, so the
    // temporary path has to fit in it.
    XML_GetFileName(loaded, name);
    EXPECT_EQ(std::string(name), path);
    std::vector<char> buffer(1 << 16);
    int32_t length = 0;
    ASSERT_EQ(XML_Write(loaded, buffer.data(), static_cast<int32_t>(buffer.size()), &length), 1);
    // Writing the loaded document again must give the same bytes, which covers the order of nodes
    // and attributes as well as their text.
    EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(length)), saved);
    XMLNodeStruct *output = XML_Find(loaded, nullptr, "Kick.OutputPath");
    ASSERT_NE(output, nullptr);
    EXPECT_STREQ(output->value, "C:\\Games\\Data\\");
    XML_Destroy(&loaded);

    EXPECT_EQ(XML_Load(xml, (folder / "missing.xml").string().c_str()), 0);
}

TEST_F(XMLFiles, SkinFilesMergeIntoOneTree)
{
    // Both files start with the same instruction and the same unadorned elements, so they join
    // level by level down to Scripts. The two Script nodes differ in Name and both stay.
    std::ofstream(folder / "one.xml") << "<?xml version=\"1.0\"?>\n<xml><Application><Scripts><Script Name=\"A\">a</Script>"
                                         "</Scripts></Application></xml>\n";
    std::ofstream(folder / "two.xml") << "<?xml version=\"1.0\"?>\n<xml><Application><Scripts><Script Name=\"B\">b</Script>"
                                         "</Scripts><Dialog Name=\"Main\"/></Application></xml>\n";
    XML_SetAppend(xml, 1);
    XML_SetMerge(xml, 1);
    ASSERT_EQ(XML_Load(xml, (folder / "one.xml").string().c_str()), 1);
    ASSERT_EQ(XML_Load(xml, (folder / "two.xml").string().c_str()), 1);
    // The outer xml is the instruction and the inner one the element, which is why the path below
    // names xml only once.
    EXPECT_EQ(Shape(xml->root), "xml(xml(Application(Scripts(Script[a] Script[b]) Dialog)))");
    XMLNodeStruct *script = nullptr;
    ASSERT_EQ(XML_FindByName(xml, nullptr, XML_ANY_DEPTH, "Script", 0, &script), 1);
    EXPECT_STREQ(script->value, "a");
    ASSERT_EQ(XML_FindByName(xml, script, XML_ANY_DEPTH, "Script", 1, &script), 1);
    EXPECT_STREQ(script->value, "b");
    EXPECT_NE(XML_Find(xml, nullptr, "xml.Application.Dialog"), nullptr);
}

TEST_F(XMLFiles, EstimateCanRefuseASaveAndLeavesTheFile)
{
    std::string path = (folder / "keep.xml").string();
    std::ofstream(path) << "old contents";
    XMLNodeStruct *a = nullptr;
    XML_AddElement(xml, nullptr, &a, nullptr, "a");
    // The names alone come to 610 characters, but the estimate does not count them: it is 20 + 14
    // + 20 = 54. The text therefore cannot fit the room the estimate allows.
    for (int i = 0; i < 20; i++)
        XML_AddAttribute(xml, a, ("a_rather_long_attribute_name_" + std::to_string(i)).c_str(), "v");
    int32_t estimate = 0;
    ASSERT_EQ(XML_EstimateSize(xml, &estimate), 1);
    EXPECT_EQ(estimate, 20 + (6 + 1) * 2 + 20);
    EXPECT_EQ(XML_Save(xml, path.c_str()), 0);
    // The old contents survive because a save that fails this way gives up before it touches the
    // file.
    EXPECT_EQ(Read(path), "old contents");
}

TEST_F(XMLFiles, AttributeHeavyDocumentSaves)
{
    // Short names with values: the estimate counts the values and has room to spare.
    XMLNodeStruct *root = nullptr, *item = nullptr;
    XML_AddElement(xml, nullptr, &root, nullptr, "Items");
    for (int i = 0; i < 2000; i++) {
        // Passing the previous item as the sibling to insert after keeps the items in order; it is
        // null on the first pass, when the list is still empty.
        XML_AddElement(xml, root, &item, item, "Item");
        XML_AddAttribute(xml, item, "n", ("value number " + std::to_string(i)).c_str());
    }
    std::string path = (folder / "items.xml").string();
    ASSERT_EQ(XML_Save(xml, path.c_str()), 1);
    EXPECT_EQ(Read(path), Write());
}

// Builds nine characters for each level and six for the text at the bottom. The elements are never
// closed; the parser ends them all where the text ends.
static std::string Nested(int depth)
{
    std::string text;
    text.reserve(static_cast<size_t>(depth) * 9 + 6);
    for (int i = 0; i < depth; i++)
        text += "<n a=\"1\">";
    return text + "bottom";
}

TEST_F(XMLTest, DeepNestingNeedsNoStack)
{
    const int depth = 100000;
    XML_Parse(xml, Nested(depth).c_str());
    // Each level counts twice, once for the element and once for its attribute.
    EXPECT_EQ(xml->nodeCount, depth * 2);
    XMLNodeStruct *found = nullptr;
    // A name that occurs nowhere forces the search to visit the whole tree.
    EXPECT_EQ(XML_FindByName(xml, nullptr, XML_ANY_DEPTH, "missing", 0, &found), 0);
    std::string path = "n";
    for (int i = 1; i < 1000; i++)
        path += ".n";
    EXPECT_NE(XML_Find(xml, nullptr, path.c_str()), nullptr);
    // Indented, the text would pass what one buffer may hold: the estimate refuses it.
    int32_t estimate = 0;
    // Four blanks per level, before both start and end tags, add up to about 40 billion bytes at
    // this depth, far more than a 32-bit size can express.
    EXPECT_EQ(XML_EstimateSize(xml, &estimate), 0);
    EXPECT_EQ(XML_SetIndent(xml, 0), 1);
    ASSERT_EQ(XML_EstimateSize(xml, &estimate), 1);
    std::vector<char> buffer(static_cast<size_t>(estimate) * 2);
    int32_t length = 0;
    ASSERT_EQ(XML_Write(xml, buffer.data(), estimate * 2, &length), 1);
    // Each level takes 9 characters for the start tag, 4 for the end tag and 2 line breaks. The
    // innermost element stands on one line, so it has one break less but six characters of text:
    // 15 per level plus 5.
    EXPECT_EQ(length, depth * 15 + 5);
    // Nothing is compared here; listing only has to get through the full depth and return.
    XML_List(xml);
}

TEST_F(XMLTest, DeepMergeAndDelete)
{
    // Freeing goes member by member through the pool, so this one is smaller.
    const int depth = 10000;
    const std::string text = Nested(depth);
    XML_SetAppend(xml, 1);
    XML_SetMerge(xml, 1);
    XML_Parse(xml, text.c_str());
    // Merging the same deep text walks both trees to the bottom.
    XML_Parse(xml, text.c_str());
    // Name and attribute agree at each level, so the second parse adds nothing.
    EXPECT_EQ(xml->nodeCount, depth * 2);
    XML_Parse(xml, "<n a=\"2\"/>");
    // The different value keeps this element apart, adding one element and one attribute.
    EXPECT_EQ(xml->nodeCount, depth * 2 + 2);
    XML_DeleteNode(xml, xml->root);
    // Deleting the root takes its whole subtree along, and only the sibling added last remains
    // with its attribute.
    EXPECT_EQ(xml->nodeCount, 2);
}

TEST_F(XMLTest, EveryTruncationParses)
{
    const std::string text = "<?xml version=\"1.0\"?><!-- c --><a x=\"1\" y='2'><b>t&amp;</b><![CDATA[z]]><c/></a>";
    // The limit is inclusive, so the cuts run from the empty text to the complete one and fall
    // inside each kind of markup once. No tree or result is checked: parsing and writing only have
    // to finish for each prefix.
    for (size_t cut = 0; cut <= text.size(); cut++) {
        std::string part = text.substr(0, cut);
        XML_Parse(xml, part.c_str());
        std::vector<char> buffer(4096);
        int32_t length = 0;
        XML_Write(xml, buffer.data(), static_cast<int32_t>(buffer.size()), &length);
    }
}

} // namespace
