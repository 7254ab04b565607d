// Script interpreter and core commands as tables of small scripts: each case is a
// script element, the expected outcome (type and value, or failure) and the exact
// debug-log lines it writes.
#include <gtest/gtest.h>

#include <string>

#include "runtime/dictionary.h"
#include "runtime/xml.h"
#include "support/fake_object.h"
#include "support/log_capture.h"
#include "ui/property.h"
#include "ui/xmlscript.h"

namespace {

// Turns a cell into "type:value" text, so a result with the right number but the wrong type still
// fails the comparison: int32 1 gives "int32:1" and uint32 1 gives "uint32:1". Objects and handles
// show only whether they are set, because their addresses differ from run to run.
std::string Describe(PropertyStruct *cell)
{
    char buffer[64];
    switch (cell->type) {
    case PROPERTY_TYPE_BOOLEAN:
        return cell->value.u64 ? "bool:TRUE" : "bool:FALSE";
    case PROPERTY_TYPE_UINT32:
        // Only the low 32 bits are printed, so whatever the upper half of the 64-bit member holds
        // cannot affect the text.
        return "uint32:" + std::to_string(static_cast<uint32_t>(cell->value.u64));
    case PROPERTY_TYPE_UINT64:
        return "uint64:" + std::to_string(cell->value.u64);
    case PROPERTY_TYPE_INT32:
        // Narrowing to int32_t brings the sign back: low bits 0x80000000 print as -2147483648, not
        // 2147483648.
        return "int32:" + std::to_string(static_cast<int32_t>(cell->value.u64));
    case PROPERTY_TYPE_INT64:
        return "int64:" + std::to_string(cell->value.i64);
    case PROPERTY_TYPE_FLOAT64:
        // %g keeps six significant digits and drops trailing zeros, so 1.5 prints as "1.5"; values
        // that differ only past the sixth digit would look equal.
        snprintf(buffer, sizeof buffer, "float64:%g", cell->value.f64);
        return buffer;
    case PROPERTY_TYPE_STRING:
        return std::string("string:") + cell->value.string;
    case PROPERTY_TYPE_OBJECT:
        return cell->value.object ? "object:set" : "object:null";
    case PROPERTY_TYPE_HANDLE:
        return cell->value.handle ? "handle:set" : "handle:0";
    default:
        // A type without its own case shows its number, so a mismatch is still readable in the
        // test output.
        return "type:" + std::to_string(cell->type);
    }
}

// Gives each test a fresh interpreter, document and result cell, so variables set in one test are
// not seen by another. Within a test the interpreter is shared by all Run and Var calls, which is
// how a test can run a script and then look at the variables it left.
class XMLScriptTest : public ::testing::Test {
  protected:
    XMLScriptStruct *script = nullptr;
    XMLStruct *document = nullptr;
    // Reused by every Run call; Run describes it only after a successful evaluation, so a value
    // left from an earlier script is not mistaken for the result of a failed one.
    PropertyStruct *result = nullptr;

    void SetUp() override
    {
        XMLScript_Create(&script);
        XML_Create(&document);
        Property_Create(&result);
    }
    // Runs after every test body, so a test that destroys the interpreter itself has to create a
    // new one before it returns.
    void TearDown() override
    {
        Property_Free(&result);
        XML_Destroy(&document);
        XMLScript_Destroy(&script);
    }
    // Parses text and evaluates its first element; "fail" or the result's description.
    std::string Run(const std::string &text, std::string *log = nullptr)
    {
        // The document is reused between calls, so the previous script's nodes are cleared before
        // the next text is parsed into it.
        XML_Clear(document);
        XML_Parse(document, text.c_str());
        XMLNodeStruct *root = nullptr;
        // ASSERT macros need a function returning void, so this check is an EXPECT and the
        // function carries on after a failure. It also catches text that parsed to nothing, as the
        // result of XML_Parse is not looked at.
        EXPECT_EQ(XML_GetRoot(document, &root), 1) << text;
        // Starts after parsing, so the captured text holds the lines of the evaluation only.
        LogCapture capture;
        int ok = XMLScript_Evaluate(script, document, root, result);
        if (log)
            *log = LogCapture::Text();
        return ok ? Describe(result) : "fail";
    }
    // Reads a variable through a cell of its own, leaving the fixture's result cell alone. A
    // failed lookup gives "none", which no described value can equal because those all contain a
    // colon.
    std::string Var(const char *name)
    {
        PropertyStruct *cell = nullptr;
        Property_Create(&cell);
        // The description is a std::string with its own copy of the characters, so it stays valid
        // after the cell is freed on the next line.
        std::string text = XMLScript_GetVar(script, name, cell) ? Describe(cell) : "none";
        Property_Free(&cell);
        return text;
    }
};

struct ScriptCase {
    const char *script;
    // "fail" cannot be confused with a string result, which would read "string:fail".
    const char *expected; // "fail" or the value's description
    const char *log;      // every line written
};

// Works by joining adjacent string literals, so the name has to be a literal too. Several uses in
// a row build the chain of lines for nested commands: FAILED("Int32") FAILED("Not") is the Int32
// line followed by the Not line.
#define FAILED(name) "Calling script command (" name ") failed. Script execution stopped.\n"

// Integer overflow wraps: 65536 * 65536 is 2^32, whose low 32 bits are 0, and 4294967296 *
// 4294967297 is 2^64 + 2^32, which leaves 4294967296. Dividing the smallest value by -1 fails for
// int32 but gives the smallest value again for int64. The numbers in the "expected to be" lines
// are property types, where 0 is boolean, 3 uint32, 7 int32, 8 int64, 11 string, 12 object and 13
// handle. Rows share one interpreter, so a row that needs an unset variable must use a name that
// no earlier row sets.
const ScriptCase kCases[] = {
    // Literals.
    {"<String>a&amp;b</String>", "string:a&b", ""},
    {"<String>two\n lines</String>", "string:two lines", ""},
    {"<String>a<br>b</String>", "string:a\nb", ""},
    {"<String></String>", "string:", ""},
    // Comments are dropped wherever they stand; CDATA and escaped text keep theirs.
    {"<Int32>10<!-- px --></Int32>", "int32:10", ""},
    {"<String>ab<!-- c --></String>", "string:ab", ""},
    {"<String><!-- a -->x<!-- b > c -->y</String>", "string:xy", ""},
    {"<String>x<![CDATA[<!-- kept -->]]>y</String>", "string:x<!-- kept -->y", ""},
    {"<String>&lt;!-- text --&gt;</String>", "string:<!-- text -->", ""},
    {"<AddInt32><!-- first --><Int32>1</Int32><!-- second --><Int32>2</Int32></AddInt32>", "int32:3", ""},
    {"<Int32>0x10</Int32>", "int32:16", ""},
    {"<Int32>-2147483648</Int32>", "int32:-2147483648", ""},
    {"<Int32>2147483648</Int32>", "fail",
     "Wrong int32 value \"2147483648\"\nInvalid property value (2147483648).\n" FAILED("Int32")},
    {"<Int32></Int32>", "int32:0", ""},
    {"<UInt32>4294967295</UInt32>", "uint32:4294967295", ""},
    {"<UInt32>-1</UInt32>", "fail", "Wrong uint32 value \"-1\"\nInvalid property value (-1).\n" FAILED("UInt32")},
    {"<Int64>-9223372036854775808</Int64>", "int64:-9223372036854775808", ""},
    {"<UInt64>18446744073709551615</UInt64>", "uint64:18446744073709551615", ""},
    {"<Float64>1.5</Float64>", "float64:1.5", ""},
    {"<Float64>1e3</Float64>", "fail", "Wrong float64 value \"1e3\"\nInvalid property value (1e3).\n" FAILED("Float64")},
    {"<Int32><True/></Int32>", "fail", "Unexpected child nodes\n" FAILED("Int32")},
    {"<True/>", "bool:TRUE", ""},
    {"<FALSE/>", "bool:FALSE", ""},
    {"<Null/>", "object:null", ""},
    {"<NullHandle/>", "handle:0", ""},
    {"<True><False/></True>", "fail", "Unexpected child nodes\n" FAILED("True")},
    // Dispatch.
    {"<Nothing/>", "fail", "Script command (Nothing) unknown. Script execution stopped.\n"},
    {"<True a=\"1\"/>", "fail", "Unexpected attributes\n"},
    {"<setvar><string>x</string><int32>1</int32></setvar>", "int32:1", ""},
    // Argument counting and types: arguments run before the count error is found.
    {"<AddInt32><Int32>1</Int32></AddInt32>", "fail", "Missing required child node\n" FAILED("AddInt32")},
    {"<AddInt32/>", "fail", "Missing required child node\n" FAILED("AddInt32")},
    {"<AddInt32><Int32>1</Int32><Int32>2</Int32><Int32>3</Int32></AddInt32>", "fail",
     "Unexpected child node (Int32)\n" FAILED("AddInt32")},
    {"<AddInt32><UInt32>1</UInt32><Int32>2</Int32></AddInt32>", "fail",
     "Required parameter (0) ) is expected to be (7) while it is (3)\n" FAILED("AddInt32")},
    {"<AddInt32><Int32>1</Int32><Int64>2</Int64></AddInt32>", "fail",
     "Required parameter (1) ) is expected to be (7) while it is (8)\n" FAILED("AddInt32")},
    {"<AddInt32><Int32>1</Int32><Bogus/></AddInt32>", "fail",
     "Script command (Bogus) unknown. Script execution stopped.\n" FAILED("AddInt32")},
    // Failure lines at every level, innermost first.
    {"<Block><Not><Not><Int32>x</Int32></Not></Not></Block>", "fail",
     "Wrong int32 value \"x\"\nInvalid property value (x).\n" FAILED("Int32") FAILED("Not") FAILED("Not")
         FAILED("Block")},
    // int32 arithmetic.
    {"<AddInt32><Int32>2147483647</Int32><Int32>1</Int32></AddInt32>", "int32:-2147483648", ""},
    {"<SubtractInt32><Int32>-2147483648</Int32><Int32>1</Int32></SubtractInt32>", "int32:2147483647", ""},
    {"<MultiplyInt32><Int32>65536</Int32><Int32>65536</Int32></MultiplyInt32>", "int32:0", ""},
    {"<MultiplyInt32><Int32>-3</Int32><Int32>7</Int32></MultiplyInt32>", "int32:-21", ""},
    {"<DivideInt32><Int32>7</Int32><Int32>-2</Int32></DivideInt32>", "int32:-3", ""},
    {"<DivideInt32><Int32>7</Int32><Int32>0</Int32></DivideInt32>", "fail", FAILED("DivideInt32")},
    {"<DivideInt32><Int32>-2147483648</Int32><Int32>-1</Int32></DivideInt32>", "fail", FAILED("DivideInt32")},
    {"<GreaterThanInt32><Int32>-1</Int32><Int32>-2</Int32></GreaterThanInt32>", "bool:TRUE", ""},
    {"<GreaterThanInt32><Int32>2</Int32><Int32>2</Int32></GreaterThanInt32>", "bool:FALSE", ""},
    {"<Int32ToString><Int32>-2147483648</Int32></Int32ToString>", "string:-2147483648", ""},
    // uint32.
    {"<AddUInt32><UInt32>4294967295</UInt32><UInt32>2</UInt32></AddUInt32>", "uint32:1", ""},
    {"<SubtractUInt32><UInt32>0</UInt32><UInt32>1</UInt32></SubtractUInt32>", "uint32:4294967295", ""},
    {"<DivideUInt32><UInt32>4294967295</UInt32><UInt32>2</UInt32></DivideUInt32>", "uint32:2147483647", ""},
    {"<DivideUInt32><UInt32>1</UInt32><UInt32>0</UInt32></DivideUInt32>", "fail", FAILED("DivideUInt32")},
    {"<GreaterThanUInt32><UInt32>4294967295</UInt32><UInt32>0</UInt32></GreaterThanUInt32>", "bool:TRUE", ""},
    {"<UInt32ToString><UInt32>4294967295</UInt32></UInt32ToString>", "string:4294967295", ""},
    // int64.
    {"<AddInt64><Int64>9223372036854775807</Int64><Int64>1</Int64></AddInt64>", "int64:-9223372036854775808", ""},
    {"<SubtractInt64><Int64>-9223372036854775808</Int64><Int64>1</Int64></SubtractInt64>",
     "int64:9223372036854775807", ""},
    {"<DivideInt64><Int64>-9223372036854775808</Int64><Int64>-1</Int64></DivideInt64>",
     "int64:-9223372036854775808", ""},
    {"<DivideInt64><Int64>-7</Int64><Int64>2</Int64></DivideInt64>", "int64:-3", ""},
    {"<DivideInt64><Int64>1</Int64><Int64>0</Int64></DivideInt64>", "fail", FAILED("DivideInt64")},
    {"<GreaterThanInt64><Int64>0</Int64><Int64>-9223372036854775808</Int64></GreaterThanInt64>", "bool:TRUE", ""},
    {"<Int64ToString><Int64>4294967296</Int64></Int64ToString>", "string:4294967296", ""},
    {"<Int64ToString><Int64>-9223372036854775808</Int64></Int64ToString>", "string:-9223372036854775808", ""},
    // uint64.
    {"<AddUInt64><UInt64>18446744073709551615</UInt64><UInt64>1</UInt64></AddUInt64>", "uint64:0", ""},
    {"<SubtractUInt64><UInt64>0</UInt64><UInt64>1</UInt64></SubtractUInt64>", "uint64:18446744073709551615", ""},
    {"<MultiplyUInt64><UInt64>4294967296</UInt64><UInt64>4294967297</UInt64></MultiplyUInt64>",
     "uint64:4294967296", ""},
    {"<DivideUInt64><UInt64>18446744073709551615</UInt64><UInt64>3</UInt64></DivideUInt64>",
     "uint64:6148914691236517205", ""},
    {"<DivideUInt64><UInt64>1</UInt64><UInt64>0</UInt64></DivideUInt64>", "fail", FAILED("DivideUInt64")},
    {"<GreaterThanUInt64><UInt64>18446744073709551615</UInt64><UInt64>1</UInt64></GreaterThanUInt64>",
     "bool:TRUE", ""},
    {"<UInt64ToString><UInt64>18446744073709551615</UInt64></UInt64ToString>", "string:18446744073709551615", ""},
    // Conversions.
    {"<Float64ToString><Float64>3.14159</Float64><String>.2</String></Float64ToString>", "string:3.14", ""},
    {"<Float64ToString><Float64>1.5</Float64><String></String></Float64ToString>", "string:1.500000", ""},
    {"<Float64ToString><Float64>2</Float64><String>6.1</String></Float64ToString>", "string:   2.0", ""},
    {"<Float64ToString><Float64>2</Float64><String>s%</String></Float64ToString>", "fail",
     "Invalid float format (s%)\n" FAILED("Float64ToString")},
    {"<Float64ToString><Float64>-2.5</Float64><String>#-+08.1</String></Float64ToString>", "string:-2.5    ", ""},
    {"<Float64ToString><Float64>2.5</Float64><String>+07.2</String></Float64ToString>", "string:+002.50", ""},
    // Formats the printf engine would refuse as a programming error are refused here.
    {"<Float64ToString><Float64>2</Float64><String>1.2.3</String></Float64ToString>", "fail",
     "Invalid float format (1.2.3)\n" FAILED("Float64ToString")},
    {"<Float64ToString><Float64>2</Float64><String>--</String></Float64ToString>", "fail",
     "Invalid float format (--)\n" FAILED("Float64ToString")},
    {"<Float64ToString><Float64>2</Float64><String>-#</String></Float64ToString>", "fail",
     "Invalid float format (-#)\n" FAILED("Float64ToString")},
    {"<Float64ToString><Float64>2</Float64><String>0 5</String></Float64ToString>", "fail",
     "Invalid float format (0 5)\n" FAILED("Float64ToString")},
    {"<StringToInt32><String>12px</String></StringToInt32>", "int32:12", ""},
    {"<StringToInt32><String>-5</String></StringToInt32>", "int32:-5", ""},
    {"<StringToInt32><String>abc</String></StringToInt32>", "int32:0", ""},
    {"<StringToInt32><String></String></StringToInt32>", "int32:0", ""},
    {"<StringToInt32><String>4294967297</String></StringToInt32>", "int32:1", ""},
    {"<StringToUInt64><String>0x1F</String></StringToUInt64>", "uint64:31", ""},
    {"<StringToUInt64><String>-5</String></StringToUInt64>", "uint64:0", ""},
    {"<StringEqual><String>Abc</String><String>aBC</String></StringEqual>", "bool:TRUE", ""},
    {"<StringEqual><String>Abc</String><String>Abd</String></StringEqual>", "bool:FALSE", ""},
    {"<Concat><String>ab</String><String>cd</String></Concat>", "string:abcd", ""},
    {"<Concat><String>ab</String><Int32>1</Int32></Concat>", "fail",
     "Required parameter (1) ) is expected to be (11) while it is (7)\n" FAILED("Concat")},
    // Null tests and Not.
    {"<IsNull><Null/></IsNull>", "bool:TRUE", ""},
    {"<IsNotNull><Null/></IsNotNull>", "bool:FALSE", ""},
    {"<IsNullHandle><NullHandle/></IsNullHandle>", "bool:TRUE", ""},
    {"<IsNotNullHandle><NullHandle/></IsNotNullHandle>", "bool:FALSE", ""},
    {"<IsNull><NullHandle/></IsNull>", "fail",
     "Required parameter (0) ) is expected to be (12) while it is (13)\n" FAILED("IsNull")},
    {"<Not><True/></Not>", "bool:FALSE", ""},
    {"<Not><Int32>0</Int32></Not>", "fail",
     "Required parameter (0) ) is expected to be (0) while it is (7)\n" FAILED("Not")},
    // Control flow.
    {"<Block/>", "bool:FALSE", ""},
    {"<Block><Int32>1</Int32><String>z</String></Block>", "string:z", ""},
    {"<If><True/><Int32>1</Int32><Int32>2</Int32></If>", "int32:1", ""},
    {"<If><False/><Int32>1</Int32><Int32>2</Int32></If>", "int32:2", ""},
    {"<If><False/><Bogus/></If>", "bool:FALSE", ""},
    {"<If><Int32>1</Int32><True/></If>", "fail", "Invalid condition type\n" FAILED("If")},
    {"<If><True/></If>", "fail", "Unexpected end of block\n" FAILED("If")},
    {"<If><SetVar><String>ran</String><True/></SetVar><True/><True/><True/></If>", "fail",
     "Unexpected child nodes)\n" FAILED("If")},
    {"<While><False/><Bogus/></While>", "bool:FALSE", ""},
    {"<While><True/></While>", "fail", "Unexpected end of block\n" FAILED("While")},
    {"<While><False/><True/><True/></While>", "fail", "Unexpected child nodes)\n" FAILED("While")},
    {"<While><Int32>1</Int32><True/></While>", "fail", "Invalid condition type\n" FAILED("While")},
    // Variables.
    {"<GetVar><String>missing</String></GetVar>", "fail", "Variable (missing) not found\n" FAILED("GetVar")},
    {"<Concat><SetVar><String>v</String><String>ab</String></SetVar><GetVar><String>V</String></GetVar></Concat>",
     "string:abab", ""},
};

} // namespace

// Runs every row on the same interpreter, in table order. The log is compared as a whole, so a row
// with an empty log also demands that the script writes nothing.
TEST_F(XMLScriptTest, ScriptTable)
{
    for (const ScriptCase &c : kCases) {
        std::string log;
        // EXPECT lets the remaining rows run after a mismatch, and the streamed script text tells
        // which row it was.
        EXPECT_EQ(Run(c.script, &log), c.expected) << c.script;
        EXPECT_EQ(log, c.log) << c.script;
    }
}

// SetVar returns the value it stores, so it can stand as an argument and leave a trace that it
// ran. With three arguments for a command that takes two, the first two are evaluated before the
// third is noticed.
TEST_F(XMLScriptTest, ArgumentsRunBeforeCountErrors)
{
    std::string log;
    EXPECT_EQ(Run("<AddInt32><SetVar><String>a</String><Int32>1</Int32></SetVar>"
                  "<SetVar><String>b</String><Int32>2</Int32></SetVar>"
                  "<SetVar><String>c</String><Int32>3</Int32></SetVar></AddInt32>",
                  &log),
              "fail");
    EXPECT_EQ(Var("a"), "int32:1");
    EXPECT_EQ(Var("b"), "int32:2");
    EXPECT_EQ(Var("c"), "none"); // the extra argument is found, not run
    // With too few arguments the one that is present still runs, and the missing one is reported
    // after that; d is set although the command fails.
    EXPECT_EQ(Run("<SubtractInt32><SetVar><String>d</String><Int32>4</Int32></SetVar></SubtractInt32>"), "fail");
    EXPECT_EQ(Var("d"), "int32:4");
}

// A Block evaluates its children in order and gives up at the first failure. What ran before is
// not undone, so "one" keeps its value while "three" is never set.
TEST_F(XMLScriptTest, BranchesAndBlocksStopAtTheFirstFailure)
{
    EXPECT_EQ(Run("<Block><SetVar><String>one</String><True/></SetVar><Bogus/>"
                  "<SetVar><String>three</String><True/></SetVar></Block>"),
              "fail");
    EXPECT_EQ(Var("one"), "bool:TRUE");
    EXPECT_EQ(Var("three"), "none");
    // The If's count check comes before its condition runs.
    EXPECT_EQ(Run("<If><SetVar><String>ran</String><True/></SetVar><True/><True/><True/></If>"), "fail");
    // Unlike the arithmetic commands, which run their arguments before they find a count error, If
    // rejects four children without evaluating its condition.
    EXPECT_EQ(Var("ran"), "none");
}

// The condition is 10 > i, so the body runs for i = 0 to 9 and the loop ends when i is 10 and 10 >
// 10 is false. The script's value is then bool:FALSE, not the int32:10 produced by the last pass
// through the body.
TEST_F(XMLScriptTest, WhileCountsWithVariables)
{
    EXPECT_EQ(Run("<Block><SetVar><String>i</String><Int32>0</Int32></SetVar>"
                  "<While><GreaterThanInt32><Int32>10</Int32><GetVar><String>i</String></GetVar></GreaterThanInt32>"
                  "<SetVar><String>i</String><AddInt32><GetVar><String>i</String></GetVar><Int32>1</Int32>"
                  "</AddInt32></SetVar></While></Block>"),
              "bool:FALSE");
    EXPECT_EQ(Var("i"), "int32:10");
}

// Nests ten levels more than allowed. The first 256 Blocks are entered and the next one is refused
// with the nesting message; the levels below it are never reached.
TEST_F(XMLScriptTest, NestingBeyondTheLimitFailsCleanly)
{
    std::string deep;
    const int levels = XMLSCRIPT_MAX_DEPTH + 10;
    for (int i = 0; i < levels; i++)
        deep += "<Block>";
    for (int i = 0; i < levels; i++)
        deep += "</Block>";
    std::string log;
    EXPECT_EQ(Run(deep, &log), "fail");
    // The limit is written out as 256 here while the loops use XMLSCRIPT_MAX_DEPTH, so changing
    // the constant means changing this text as well.
    std::string expected = "Script nesting deeper than 256 levels. Script execution stopped.\n";
    // One line for each Block that was entered, written as the failure passes outwards; the
    // refused Block adds no such line of its own.
    for (int i = 0; i < XMLSCRIPT_MAX_DEPTH; i++)
        expected += FAILED("Block");
    EXPECT_EQ(log, expected);
    // The depth count has to return to zero on the failure path too. If levels stayed counted, the
    // script below, which uses the full allowance, would be refused.
    EXPECT_EQ(script->depth, 0);
    // Just inside the limit works.
    std::string fits;
    // Exactly the limit, so the innermost Block is still accepted; it is empty and gives FALSE,
    // which every outer Block passes on as the value of its last child.
    for (int i = 0; i < XMLSCRIPT_MAX_DEPTH; i++)
        fits += "<Block>";
    for (int i = 0; i < XMLSCRIPT_MAX_DEPTH; i++)
        fits += "</Block>";
    EXPECT_EQ(Run(fits), "bool:FALSE");
}

// Follows the reference count through each owner. The test's own reference is 1, the cell makes it
// 2 and the variable 3; the reader makes it 4 until it is freed. Differently cased names reach the
// same variable throughout.
TEST_F(XMLScriptTest, VariablesCopyValuesAndCountObjectReferences)
{
    FakeObject object;
    PropertyStruct *cell = nullptr;
    Property_Create(&cell);
    Property_SetObject(cell, object.Object());
    XMLScript_SetVar(script, "Obj", cell);
    EXPECT_EQ(object.refs, 3);
    PropertyStruct *reader = nullptr;
    Property_Create(&reader);
    EXPECT_EQ(XMLScript_GetVar(script, "obj", reader), 1);
    EXPECT_EQ(object.refs, 4);
    Property_Free(&reader);
    EXPECT_EQ(object.refs, 3); // the variable's reference stays
    // Giving the cell a number releases the object it held, which leaves the test's reference and
    // the variable's.
    Property_SetInt32(cell, 5);
    EXPECT_EQ(object.refs, 2);
    XMLScript_SetVar(script, "OBJ", cell); // overwrite changes type and releases
    EXPECT_EQ(object.refs, 1);
    EXPECT_EQ(Var("obj"), "int32:5");
    // Setting a variable to null removes it, and doing so for a name that was never set also
    // counts as success.
    EXPECT_EQ(XMLScript_SetVar(script, "never", nullptr), 1);
    EXPECT_EQ(XMLScript_SetVar(script, "obj", nullptr), 1);
    EXPECT_EQ(Var("obj"), "none");
    EXPECT_EQ(XMLScript_GetVar(script, "obj", cell), 0);
    // Starts at 0 so that the 5 read below can only come from the cell, showing that a failed
    // lookup leaves its output cell as it was.
    int32_t v = 0;
    Property_GetInt32(cell, &v); // untouched
    EXPECT_EQ(v, 5);
    Property_Free(&cell);
    // Overwriting or removing a variable only drops its reference; the object is not disposed, in
    // contrast to destroying the interpreter, which the next test covers.
    EXPECT_EQ(object.disposeCalls, 0);
}

// Destroying the interpreter disposes an object still held by a variable and then gives up the
// reference. An object already marked as disposed is not disposed again, but its reference is
// released all the same.
TEST_F(XMLScriptTest, TeardownDisposesAndReleasesVariableObjects)
{
    FakeObject live, gone;
    gone.disposed = 1;
    PropertyStruct *cell = nullptr;
    Property_Create(&cell);
    Property_SetObject(cell, live.Object());
    XMLScript_SetVar(script, "live", cell);
    // Reusing the cell moves it from one object to the other, so "live" is now held only by its
    // variable and by the test.
    Property_SetObject(cell, gone.Object());
    XMLScript_SetVar(script, "gone", cell);
    // Freed before the interpreter, so that the final count of 1 on both objects shows the
    // variables' references are gone.
    Property_Free(&cell);
    // Destroyed here and not left to TearDown, because the two objects are locals that no longer
    // exist once the test body returns.
    XMLScript_Destroy(&script);
    EXPECT_EQ(live.disposeCalls, 1);
    EXPECT_EQ(live.refs, 1);
    EXPECT_EQ(gone.disposeCalls, 0);
    EXPECT_EQ(gone.refs, 1);
    // TearDown destroys the script again, so it is given a new one.
    XMLScript_Create(&script);
}

namespace {
// The two Mark handlers ignore the node and differ only in the number they return, which tells the
// test which of them was called.
int MarkFirst(XMLScriptStruct *, XMLStruct *, XMLNodeStruct *, PropertyStruct *result)
{
    return Property_SetInt32(result, 1);
}
int MarkSecond(XMLScriptStruct *, XMLStruct *, XMLNodeStruct *, PropertyStruct *result)
{
    return Property_SetInt32(result, 2);
}
// Shows the usual shape of a command: evaluate the child nodes into argument cells, build the
// result from them, then free the cells. Returning 0 makes the evaluation fail.
int AnyArgument(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *node, PropertyStruct *result)
{
    // An expected type of -1 accepts whatever type the argument turns out to have.
    static const int32_t types[1] = {-1};
    PropertyStruct *arguments[1];
    if (!XMLScript_GetArguments(script, document, node, types, arguments, 1))
        return 0;
    // The copy has to come before the cells are freed, as the result is taken from the first of
    // them.
    Property_Copy(result, arguments[0]);
    return XMLScript_FreeArguments(1, arguments);
}
} // namespace

// Names are compared without regard to case and a later registration is ignored, so "MARK" does
// not replace "Mark" and a built-in command such as Block cannot be overridden.
TEST_F(XMLScriptTest, RegisteringANameTwiceKeepsTheFirstHandler)
{
    XMLScript_RegisterCommand(script, "Mark", MarkFirst);
    XMLScript_RegisterCommand(script, "MARK", MarkSecond);
    XMLScript_RegisterCommand(script, "Block", MarkSecond);
    EXPECT_EQ(Run("<mark/>"), "int32:1");
    // An empty built-in Block gives FALSE; had MarkSecond taken over the name, the result would be
    // int32:2.
    EXPECT_EQ(Run("<Block/>"), "bool:FALSE");
    // The two rejected registrations add no entry, so only one command comes on top of the
    // built-in ones. The total, 76 here, has to be adjusted whenever a built-in command is added
    // or removed.
    EXPECT_EQ(script->commands->nodes.count, 47 + 28 + 1); // core, skin and object commands, and the new one
    // A death test runs its statement in a child process and matches the text against what that
    // process writes to stderr, so the interpreter of this test survives both calls.
    EXPECT_DEATH(XMLScript_RegisterCommand(script, nullptr, MarkFirst), "Pointer is NULL");
    EXPECT_DEATH(XMLScript_RegisterCommand(script, "X", nullptr), "Pointer is NULL");
}

// Runs the same handler on an object, a string and a number, and expects both type and value to
// come through the copy unchanged.
TEST_F(XMLScriptTest, AnyTypeArgumentTakesObjectsStringsAndNumbers)
{
    XMLScript_RegisterCommand(script, "Any", AnyArgument);
    EXPECT_EQ(Run("<Any><Null/></Any>"), "object:null");
    EXPECT_EQ(Run("<Any><String>s</String></Any>"), "string:s");
    EXPECT_EQ(Run("<Any><UInt64>7</UInt64></Any>"), "uint64:7");
}

// Runs the whole table, failing rows included, and expects the number of allocated blocks not to
// change, so it also covers arguments that were already evaluated when a command fails.
TEST_F(XMLScriptTest, EvaluationLeavesNoCellsBehind)
{
    // The first pass creates the table's variables; a second pass adds nothing.
    for (const ScriptCase &c : kCases)
        Run(c.script);
    MemoryStats before{}, after{};
    Memory_GetStats(&before);
    // Both passes end on the same row, so the document and the result cell hold the same content
    // at the two measurements and do not disturb the comparison.
    for (const ScriptCase &c : kCases)
        Run(c.script);
    Memory_GetStats(&after);
    EXPECT_EQ(after.blockCount, before.blockCount);
}
