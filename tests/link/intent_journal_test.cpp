// The one intent journal: any bytes go through its line format and come back
// the same; the forms earlier versions wrote are still read; a journal that
// is damaged, empty or too big is never acted on and never lost; and a
// recovery killed at any of its steps is finished by the next.
#include "intent_journal.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "ostrine.h"
#include "temp_dir.h"

namespace {

using intent_journal::Intent;
using intent_journal::Journal;
using intent_journal::Outcome;
using intent_journal::Recovered;

Intent with_all_bytes() {
    // Holds each byte value from 0 to 255 once, including NUL, CR, LF, backslash and '='.
    std::string every_byte;
    for (int byte = 0; byte < 256; ++byte) every_byte.push_back(static_cast<char>(byte));
    // The value "barras" holds literal backslash sequences, so the encoding must escape the
    // backslash itself for decode to return them unchanged.
    return Intent{"teste",
                  {{"vazio", ""},
                   {"linhas", "[PORTA]\n[COMX]\n\n[VELOCIDADE]\r\n[9600]\n"},
                   {"barras", "a\\nb\\\\c\\x41"},
                   {"igual", "chave=valor=mais"},
                   {"todos", every_byte},
                   {"QVCOM.ini", std::string(20000, 'x')}}};
}

TEST(IntentJournal, AnyBytesComeBackTheSameFromLinesOfKeyAndValue) {
    const struct Case {
        const char *what;
        Intent intent;
    } cases[] = {
        {"no fields", Intent{"deteccao", {}}},
        {"one field", Intent{"costura", {{"sha256", std::string(64, 'a')}}}},
        {"every byte, line ends, backslashes, '='", with_all_bytes()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = intent_journal::encode(c.intent);
        // encode followed by decode must give an Intent equal to the one encoded, with the same
        // kind, keys, values and field order.
        EXPECT_EQ(intent_journal::decode(bytes), c.intent);
        // One line a field, between the format's heading and the count.
        std::vector<std::string> lines;
        // Only pieces ended by '\n' are collected, so the count line must itself end in a line
        // feed to be seen.
        for (std::size_t from = 0, end; (end = bytes.find('\n', from)) != std::string::npos; from = end + 1)
            lines.push_back(bytes.substr(from, end - from));
        // Heading, kind, one line a field and the count: a single field gives 4 lines.
        ASSERT_EQ(lines.size(), c.intent.fields.size() + 3);
        EXPECT_EQ(lines.front(), "tramelino-intencao=1");
        EXPECT_EQ(lines[1], "tipo=" + c.intent.kind);
        EXPECT_EQ(lines.back(), "campos=" + std::to_string(c.intent.fields.size()));
        for (std::size_t k = 0; k < c.intent.fields.size(); ++k) {
            // Fields are written in the order given, each as its key followed by '='.
            EXPECT_TRUE(lines[k + 2].starts_with(c.intent.fields[k].first + "=")) << lines[k + 2];
            // No byte below 0x20 may appear in a field line, so LF, CR and NUL in a value are
            // written escaped, which keeps each value on its own line.
            for (char byte : lines[k + 2]) EXPECT_FALSE(static_cast<unsigned char>(byte) < 0x20) << lines[k + 2];
        }
    }
}

TEST(IntentJournal, ReadsTheFormsEarlierVersionsWrote) {
    const std::string config = "[PORTA]\n[COMX]\n\n[VELOCIDADE]\n[19200]\n";
    const std::string ports = "/dev/ttyUSB0\n/dev/old-comy\r\n";
    const std::string sha = std::string(64, 'c');
    const struct Case {
        const char *what;
        std::string bytes;
        Intent expected;
    } cases[] = {
        {"detection with ports.ini",
         "tramelino deteccao 1\n" + std::to_string(config.size()) + " " + std::to_string(ports.size()) + "\n" + config +
             ports,
         Intent{"deteccao", {{"QVCOM.ini", config}, {"ports.ini", ports}}}},
        {"detection without ports.ini", "tramelino deteccao 1\n" + std::to_string(config.size()) + " -\n" + config,
         Intent{"deteccao", {{"QVCOM.ini", config}}}},
        {"trail",
         "tramelino-trilha 1\narquivo leiturax.txt\ntemporario leiturax.txt.ab12cd\nsha256 " + sha +
             "\nbytes 12\nfim 1778058489\ncopia 1\nparcial leiturax_parcial.txt\nlinha 2026 comando=\"*15 x\"\nfalha \n",
         Intent{"trilha",
                {{"arquivo", "leiturax.txt"},
                 {"temporario", "leiturax.txt.ab12cd"},
                 {"sha256", sha},
                 {"bytes", "12"},
                 {"fim", "1778058489"},
                 {"copia", "1"},
                 {"parcial", "leiturax_parcial.txt"},
                 {"linha", "2026 comando=\"*15 x\""},
                 {"falha", ""}}}},
        {"stitch", "sha256=" + sha + " arquivo=leituramf.txt antes=1234\n",
         Intent{"costura", {{"sha256", sha}, {"arquivo", "leituramf.txt"}, {"antes", "1234"}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(intent_journal::decode(c.bytes), c.expected);
    }
    // Cut short, they are no journals: a size that disagrees with the bytes,
    // a stitch line missing a word.
    EXPECT_FALSE(intent_journal::decode("tramelino deteccao 1\n40 -\n" + config));
    // Without the "antes=" word, the stitch line is not read as a journal.
    EXPECT_FALSE(intent_journal::decode("sha256=" + sha + " arquivo=leituramf.txt\n"));
}

// A journal of the current form with one thing wrong in it.
std::string damaged(const std::string &what) {
    // Each damaged form changes this one valid two-field journal in a single place.
    const std::string whole = intent_journal::encode(Intent{"deteccao", {{"QVCOM.ini", "a\nb"}, {"ports.ini", "c"}}});
    if (what == "empty") return "";
    // The ports.ini line is removed but the count still says 2, so one line is missing.
    if (what == "a line lost") return whole.substr(0, whole.find("ports.ini=")) + "campos=2\n";
    // Dropping the last 4 bytes of "campos=2\n" leaves "campo" with no line end.
    if (what == "cut in a line") return whole.substr(0, whole.size() - 4);
    if (what == "no count") return whole.substr(0, whole.find("campos="));
    // The first escape in the value "a\nb" becomes "\q", an escape the format does not have.
    if (what == "bad escape") return std::string(whole).replace(whole.find("\\n"), 2, "\\q");
    // The 11 bytes "ports.ini=c" become a hex escape with only one digit.
    if (what == "half an escape") return std::string(whole).replace(whole.find("ports.ini=c"), 11, "ports.ini=\\x4");
    // Rewriting the 9 bytes "ports.ini" as "QVCOM.ini" gives the same key twice.
    if (what == "key twice") return std::string(whole).replace(whole.find("ports.ini="), 9, "QVCOM.ini");
    if (what == "no kind") return std::string(whole).replace(whole.find("tipo="), 4, "tipa");
    // Otherwise well formed, but the 70000-byte value puts it past the size a journal may have.
    if (what == "too big") return "tramelino-intencao=1\ntipo=deteccao\nQVCOM.ini=" + std::string(70000, 'x') + "\ncampos=1\n";
    return "not a journal at all\n";
}

TEST(IntentJournal, ADamagedJournalIsNeitherActedOnNorRemoved) {
    for (const char *what : {"empty", "a line lost", "cut in a line", "no count", "bad escape", "half an escape",
                             "key twice", "no kind", "too big", "garbage"}) {
        SCOPED_TRACE(what);
        TempDir dir;
        dir.write(".deteccao_pendente", damaged(what));
        dir.write("QVCOM.ini", "old config\n");
        EXPECT_FALSE(intent_journal::decode(damaged(what)));
        // finish_pending_update reads .deteccao_pendente in the temporary folder and, finding it
        // undecodable, reports damaged. It leaves the journal and QVCOM.ini untouched and creates
        // no ports.ini, so nothing is lost.
        EXPECT_EQ(finish_pending_update(), Recovered::damaged);
        EXPECT_EQ(dir.read(".deteccao_pendente"), damaged(what));
        EXPECT_EQ(dir.read("QVCOM.ini"), "old config\n");
        EXPECT_FALSE(dir.exists("ports.ini"));
    }
}

TEST(IntentJournal, AJournalTooBigToReadBackIsNeverWritten) {
    TempDir dir;
    const Journal journal("", "J");
    const Intent small{"teste", {{"a", "b"}}};
    // write returns 0 on success and an errno value on refusal.
    ASSERT_EQ(journal.write(small), 0);
    // Line ends take two bytes each written: past the bound once escaped.
    EXPECT_EQ(journal.write(Intent{"teste", {{"a", std::string(intent_journal::kCapacity / 2 + 1, '\n')}}}), EFBIG);
    // A refused write leaves the journal already there untouched, so the small intent can still be
    // read back.
    EXPECT_EQ(journal.read().intent, small);
    // A key containing a space is refused with EINVAL before anything is written.
    EXPECT_EQ(journal.write(Intent{"teste", {{"bad key", "b"}}}), EINVAL);
    EXPECT_EQ(journal.read().intent, small);
}

TEST(IntentJournal, TheRecoveryRemovesAJournalOnlyOnceItsOwnerSettledIt) {
    const struct Case {
        const char *what;
        Outcome outcome;
        Recovered recovered;
        bool stays;
    } cases[] = {
        {"finished", Outcome::finished, Recovered::finished, false},
        {"undone", Outcome::undone, Recovered::undone, false},
        {"kept", Outcome::kept, Recovered::kept, true},
    };
    const Intent intent{"teste", {{"passo", "2"}}};
    for (const Case &c : cases) {
        for (const bool in_work_folder : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (in_work_folder ? " (work folder record)" : " (file)"));
            TempDir dir;
            atomic_file::WorkFolder work;
            ASSERT_TRUE(work.open("", true));
            // A journal in the work folder is found at kWorkFolder + "/" + its name, and a journal
            // given as a plain file is found at its name alone.
            const Journal journal = in_work_folder ? Journal(work, "trilha-1.pendente") : Journal("", "J");
            const std::string where = in_work_folder ? std::string(atomic_file::kWorkFolder) + "/trilha-1.pendente" : "J";
            EXPECT_EQ(journal.path(), where);
            int calls = 0;
            const auto owner = [&](const Intent &given) {
                ++calls;
                EXPECT_EQ(given, intent);
                return c.outcome;
            };
            // With no journal there is nothing to recover, and the owner is not called; calls
            // stays 0.
            EXPECT_EQ(intent_journal::recover(journal, "teste", owner), Recovered::nothing);
            ASSERT_EQ(journal.write(intent), 0);
            // A journal whose kind differs from the one asked for counts as damaged, and the owner
            // is never given it.
            EXPECT_EQ(intent_journal::recover(journal, "outro", owner), Recovered::damaged);
            EXPECT_EQ(calls, 0);
            // For the right kind, the owner is called once with the decoded intent, and its
            // outcome becomes the recovery's result.
            EXPECT_EQ(intent_journal::recover(journal, "teste", owner), c.recovered);
            EXPECT_EQ(calls, 1);
            // Only Outcome::kept leaves the journal on disk.
            EXPECT_EQ(dir.exists(where), c.stays);
            EXPECT_EQ(journal.remove(), 0);
            // Removing an absent journal also returns 0.
            EXPECT_EQ(journal.remove(), 0);  // none is no failure
            EXPECT_FALSE(dir.exists(where));
        }
    }
}

// The step of the recovery at which the child dies (counted by the
// library's file seam: each replacement's sync and rename).
std::atomic<int> steps_left{0};

int die_at_step(const char *, const char *) {
    // steps_left is decremented on each seam call, and the call that brings it to 0 ends the child
    // at once with _exit, so no destructor or later step runs, as if the process had been killed.
    // Any other call returns 0.
    if (--steps_left == 0) ::_exit(0);
    return 0;
}

TEST(IntentJournal, ARecoveryKilledAtAnyStepIsFinishedByTheNext) {
    const std::string config = "[PORTA]\n[COMX]\n\n[VELOCIDADE]\n[19200]\n";
    const std::string ports = "/dev/ttyUSB0\n/dev/old-comy\n";
    const Intent update{"deteccao", {{"QVCOM.ini", config}, {"ports.ini", ports}}};
    // Killed after each of ports.ini's and QVCOM.ini's sync and rename in
    // turn; step 5 is never reached, and the journal is put back after the
    // child: what a kill between the last rename and the removal leaves.
    for (int step = 1; step <= 5; ++step) {
        SCOPED_TRACE("killed at step " + std::to_string(step));
        TempDir dir;
        dir.write("QVCOM.ini", "[PORTA]\n[COM1]\n\n[VELOCIDADE]\n[9600]\n");
        dir.write("ports.ini", "/dev/old-comx\n/dev/old-comy\n");
        ASSERT_EQ(Journal("", ".deteccao_pendente").write(update), 0);
        // The kill ends only the child, and the parent then runs the recovery that must finish the
        // work.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The count and the seam are set in the child's copy only, so the parent's later
            // recovery runs without faults.
            steps_left = step;
            qvcom_seam::file_fault = die_at_step;
            finish_pending_update();
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The child ends through _exit(0), so a crash or signal fails this check.
        ASSERT_TRUE(WIFEXITED(status));
        if (step == 5) Journal("", ".deteccao_pendente").write(update);
        // Whatever step the child died at, the journal is still there for the next recovery.
        ASSERT_TRUE(dir.exists(".deteccao_pendente"));

        // Files the child already replaced are simply replaced again, so after the next recovery
        // both hold the new contents.
        EXPECT_EQ(finish_pending_update(), Recovered::finished);
        EXPECT_EQ(dir.read("QVCOM.ini"), config);
        EXPECT_EQ(dir.read("ports.ini"), ports);
        EXPECT_FALSE(dir.exists(".deteccao_pendente"));
        // The finished recovery removed the journal, so a third call finds nothing.
        EXPECT_EQ(finish_pending_update(), Recovered::nothing);
        // (A temporary of a replacement the kill cut short is the work
        // folder's, left for the console's start-up to clear.)
        for (const std::string &file : dir.files())
            EXPECT_TRUE(file == "QVCOM.ini" || file == "ports.ini" || file.starts_with(atomic_file::kWorkFolder)) << file;
    }
}

}  // namespace
