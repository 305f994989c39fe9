// The dialogue of every reading, driven from a scripted terminal, and the
// printer command it builds.
#include "menu/requests.h"

#include <gtest/gtest.h>

#include <cstring>

#include "scripted_console.h"

namespace {

void fifth_of_march_2006(char *date) { std::strcpy(date, "5/3/2006"); }

struct RequestCase {
    int entry;
    std::string script;
    std::string command;  // "" when the input ends first
    const char *error;    // range error screen expected once, or nullptr
};

const char kCrzError[] = "\n\nERRO - O valor do CRZ inicial nao pode ser maior que o CRZ final!"
                         "\nPressione uma tecla para continuar.";
const char kCooError[] = "\n\nERRO - O valor do COO inicial nao pode ser maior que o COO final!"
                         "\nPressione uma tecla para continuar.";

const RequestCase kCases[] = {
    // Entry 1: CRZ range; 9999 first asks nothing more.
    {1, "9999\n", "*17|0000|9999|C|TXT|CPWIN", nullptr},
    {1, "5\n12\ns\n", "*17|0005|0012|S|TXT|CPWIN", nullptr},
    {1, "7\n7\nc\n", "*17|0007|0007|C|TXT|CPWIN", nullptr},
    {1, "0\n9998\nC\n", "*17|0000|9998|C|TXT|CPWIN", nullptr},
    {1, "12\n5\n\n5\n12\nS\n", "*17|0005|0012|S|TXT|CPWIN", kCrzError},
    {1, "12\n5\n\n9999\n", "*17|0000|9999|C|TXT|CPWIN", kCrzError},
    // Entry 2: date range; 9999 takes 01/01/2004 to today, kind C.
    {2, "9999\n", "*18|01/01/2004|5/3/2006|C|TXT|CPWIN", nullptr},
    {2, "01/02/06\n0\ns\n", "*18|01/02/06|5/3/2006|S|TXT|CPWIN", nullptr},
    {2, "31/12/2006\n00\nc\n", "*18|31/12/2006|00|C|TXT|CPWIN", nullptr},
    {2, "\n\nC\n", "*18|||C|TXT|CPWIN", nullptr},
    // The menu sends dates as typed: a reversed range and a first "0" too
    // (only the command line checks them).
    {2, "31/12/2020\n01/01/2020\nc\n", "*18|31/12/2020|01/01/2020|C|TXT|CPWIN", nullptr},
    {2, "0\n0\nc\n", "*18|0|5/3/2006|C|TXT|CPWIN", nullptr},
    // Entry 3: COO range and cut-off date; 9999 first sends no parameters.
    {3, "9999\n", "*44|TXT|CPWIN", nullptr},
    {3, "1\n100\n0\n", "*44|000001|000100|5/3/2006|TXT|CPWIN", nullptr},
    {3, "999999\n999999\n01/01/2006\n", "*44|999999|999999|01/01/2006|TXT|CPWIN", nullptr},
    {3, "100\n1\n\n1\n100\n0\n", "*44|000001|000100|5/3/2006|TXT|CPWIN", kCooError},
    // Entry 4: date range without a kind.
    {4, "9999\n", "*45|01/01/2004|5/3/2006|TXT|CPWIN", nullptr},
    {4, "01/02/06\n0\n", "*45|01/02/06|5/3/2006|TXT|CPWIN", nullptr},
    {4, "01/02/06\n9999\n", "*45|01/02/06|9999|TXT|CPWIN", nullptr},
    // Entries 5 and 6 ask nothing.
    {5, "", "*15|TXT|CPWIN", nullptr},
    {6, "", "*19|TXT|CPWIN", nullptr},
    // The input ends in the middle of a dialogue.
    {1, "5\n", "", nullptr},
    {1, "12\n5\n", "", kCrzError},
    {2, "01/02/06\n", "", nullptr},
    {3, "1\n100\n", "", nullptr},
    {4, "", "", nullptr},
};

TEST(ReadingRequests, BuildTheCommandOfEachEntry) {
    for (const RequestCase &c : kCases) {
        SCOPED_TRACE("entry " + std::to_string(c.entry) + " script \"" + c.script + "\"");
        ScriptedConsole terminal(c.script);
        std::optional<std::string> command = request_command(terminal.console(), c.entry, fifth_of_march_2006);
        EXPECT_EQ(command.value_or(""), c.command);
        // Every answer of the script was asked for, and nothing more.
        EXPECT_EQ(terminal.unread(), "");
        const std::string screen = terminal.output();
        EXPECT_EQ(count_of(screen, kCrzError) + count_of(screen, kCooError), c.error ? 1 : 0);
        if (c.error) {
            EXPECT_EQ(count_of(screen, c.error), 1);
        }
    }
}

TEST(ReadingRequests, LongestCommandFitsWithTenCharacterDate) {
    ScriptedConsole terminal("999998\n999999\n31/12/2099\n");
    std::optional<std::string> command = request_command(terminal.console(), 3, fifth_of_march_2006);
    EXPECT_EQ(command.value_or(""), "*44|999998|999999|31/12/2099|TXT|CPWIN");
    EXPECT_EQ(command.value_or("").size(), 38u);
}

}  // namespace
