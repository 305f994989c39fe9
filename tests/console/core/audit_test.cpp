// The audit trail: the checksum file verifies with sha256sum, history copies
// never replace one another, every capture leaves one log line, and nothing
// that fails in the trail touches the reading.
#include "core/audit.h"

#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "core/reading_file.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Builds a local broken-down time from calendar fields; tm_isdst is set to -1 so mktime works out
// on its own whether daylight saving applies at that moment.
std::tm at(int year, int month, int day, int hour, int minute, int second) {
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    return local;
}

// Takes the tm by value because mktime normalizes the struct it is given, and the caller's copy
// should stay as built.
std::time_t time_of(std::tm local) { return std::mktime(&local); }

// Lists the regular files in historico/ by name, sorted so that results compare in a fixed order.
// It returns an empty list when the directory is missing or is not a directory.
std::vector<std::string> history_files(const TempDir &dir) {
    std::vector<std::string> names;
    if (!std::filesystem::is_directory(dir.path() / kHistoryDirectory)) return names;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path() / kHistoryDirectory))
        if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A file's content; empty when it is missing or not a regular file.
std::string regular_file(const TempDir &dir, const std::string &name) {
    return std::filesystem::is_regular_file(dir.path() / name) ? dir.read(name) : "";
}

// A finished capture whose text_bytes of 11 match "X reading\r\n", the text the tests write. Its
// duration of 3214 ms appears in the log line as "3.214s".
CaptureAudit completed_x_reading() {
    CaptureAudit capture;
    capture.command = "*15|TXT|CPWIN";
    capture.outcome = "concluida";
    capture.completed = true;
    capture.text_bytes = 11;
    capture.duration = 3214ms;
    capture.file = "leiturax.txt";
    return capture;
}

TEST(Audit, Sha256OfKnownTexts) {
    struct Case {
        std::string bytes;
        std::string sha256;
    } const cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Longer than one read of the file: the hash runs over many pieces.
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        // Traces by size, because the million-byte case would be unreadable as text.
        SCOPED_TRACE(c.bytes.size());
        EXPECT_EQ(sha256_hex(c.bytes), c.sha256);
        dir.write("file", c.bytes);
        // Starts at -1, so the check below proves that a successful hash writes 0 into the out
        // parameter.
        int error = -1;
        EXPECT_EQ(file_sha256("", "file", error).value_or(""), c.sha256);
        EXPECT_EQ(error, 0);
    }
    // Starts at 0 this time, so ENOENT can only come from file_sha256 writing it for the missing
    // file.
    int error = 0;
    EXPECT_FALSE(file_sha256("", "missing", error).has_value());
    EXPECT_EQ(error, ENOENT);
}

TEST(Audit, CompletedReadingGetsChecksumHistoryCopyAndLogLine) {
    TempDir dir;
    const std::string reading = "X reading\r\n";
    dir.write("leiturax.txt", reading);
    // A stale checksum file that the capture must overwrite.
    dir.write("leiturax.txt.sha256", "stale\n");
    const std::tm local = at(2026, 12, 12, 20, 30, 15);
    const AuditReport report = record_capture(completed_x_reading(), time_of(local));

    EXPECT_TRUE(report.warnings.empty()) << testing::PrintToString(report.warnings);
    EXPECT_EQ(report.sha256, sha256_hex(reading));
    // The line is the hash, two spaces and the file name, which is the layout sha256sum -c reads.
    EXPECT_EQ(dir.read("leiturax.txt.sha256"), report.sha256 + "  leiturax.txt\n");
    // sha256sum itself accepts it, run where the reading is.
    const std::string check = "cd '" + dir.path().string() + "' && sha256sum --quiet -c leiturax.txt.sha256";
    // std::system returns 0 only when the whole shell command, cd included, exits with 0.
    EXPECT_EQ(std::system(check.c_str()), 0);

    // The copy's name is the capture's local time as YYYYMMDD-HHMMSS, then the file name. For
    // example, 2026-12-12 20:30:15 gives 20261212-203015-leiturax.txt.
    EXPECT_EQ(report.history_copy, "historico/20261212-203015-leiturax.txt");
    EXPECT_EQ(dir.read(report.history_copy), reading);
    EXPECT_EQ(history_files(dir), std::vector<std::string>{"20261212-203015-leiturax.txt"});
    EXPECT_EQ(dir.read("leiturax.txt"), reading);

    // Runs mktime on a copy to fill tm_gmtoff and the other derived fields. This builds the
    // expected line with the same offset that record_capture works out for that instant.
    std::tm copy = local;
    std::mktime(&copy);
    EXPECT_EQ(dir.read(kCaptureLog), capture_log_line(completed_x_reading(), copy, copy.tm_gmtoff, report.sha256));
}

TEST(Audit, HistoryCopiesNeverReplaceEarlierOnes) {
    TempDir dir;
    // All three captures happen in the same second, so their history copies would share one name
    // without a number.
    const std::time_t when = time_of(at(2026, 1, 2, 3, 4, 5));
    std::vector<std::string> contents = {"first\n", "second\n", "third\n"};
    for (const std::string &content : contents) {
        dir.write("leiturax.txt", content);
        EXPECT_TRUE(record_capture(completed_x_reading(), when).warnings.empty());
    }
    // Sorted by name, they stand in the order they were made.
    EXPECT_EQ(history_files(dir), (std::vector<std::string>{"20260102-030405-leiturax.txt",
                                                            "20260102-030405-leiturax_002.txt",
                                                            "20260102-030405-leiturax_003.txt"}));
    EXPECT_EQ(dir.read("historico/20260102-030405-leiturax.txt"), "first\n");
    EXPECT_EQ(dir.read("historico/20260102-030405-leiturax_002.txt"), "second\n");
    EXPECT_EQ(dir.read("historico/20260102-030405-leiturax_003.txt"), "third\n");
    // One line per capture, in order, each with its own checksum.
    const std::string log = dir.read(kCaptureLog);
    // Each search starts from the previous match, so the three lines must appear in the order of
    // the captures and not just somewhere in the file.
    std::size_t from = 0;
    for (const std::string &content : contents) {
        const std::size_t at_hash = log.find("sha256=" + sha256_hex(content) + "\n", from);
        ASSERT_NE(at_hash, std::string::npos) << content;
        from = at_hash;
    }
    // Exactly three newlines means one line per capture and nothing else.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
}

TEST(Audit, IncompleteCaptureLeavesItsLogLineAndAHistoryCopyOfItsText) {
    TempDir dir;
    dir.write(kCaptureLog, "earlier line\n");
    dir.write("leiturax_parcial.txt", "part");
    CaptureAudit capture;
    capture.command = "*15|TXT|CPWIN";
    capture.outcome = "cancelada";
    capture.text_bytes = 4;
    capture.duration = 1500ms;
    capture.file = "leiturax_parcial.txt";
    const std::tm local = at(2026, 12, 12, 8, 0, 1);
    const AuditReport report = record_capture(capture, time_of(local));
    EXPECT_TRUE(report.warnings.empty());
    // An incomplete capture gets no checksum: sha256 is empty and no .sha256 file is made.
    EXPECT_EQ(report.sha256, "");
    EXPECT_FALSE(dir.exists("leiturax_parcial.txt.sha256"));
    // The copy is named after the partial file's own time.
    struct stat status {};
    // The relative name resolves to the same file dir.write created, because the test's files live
    // in the current directory.
    ASSERT_EQ(::stat("leiturax_parcial.txt", &status), 0);
    std::tm written{};
    localtime_r(&status.st_mtime, &written);
    const std::string copy = history_name("leiturax_parcial.txt", written);
    EXPECT_EQ(history_files(dir), std::vector<std::string>{copy});
    EXPECT_EQ(report.history_copy, std::string(kHistoryDirectory) + "/" + copy);
    EXPECT_EQ(dir.read(report.history_copy), "part");
    const std::string log = dir.read(kCaptureLog);
    // rfind at position 0 tests for a prefix: the earlier line is kept and the new line is
    // appended after it, starting with its timestamp.
    ASSERT_EQ(log.rfind("earlier line\n2026-12-12T08:00:01", 0), 0u) << log;
    EXPECT_NE(log.find(" comando=\"*15|TXT|CPWIN\" resultado=cancelada bytes=4 duracao=1.500s "
                       "arquivo=\"leiturax_parcial.txt\" sha256=-\n"),
              std::string::npos)
        << log;
}

TEST(Audit, LogLineFields) {
    struct Case {
        CaptureAudit capture;
        long offset;
        std::string sha256;
        std::string line;
    };
    // The command holds a quote, a backslash and a tab, to test escaping. The file and checksum
    // are left empty, and bytes stays 0.
    CaptureAudit odd;
    odd.command = "*18|a\"b\\c|\t|C|TXT|CPWIN";
    odd.outcome = "silencio";
    odd.duration = 125999ms;
    // The offset in seconds is printed as ±HH:MM: -3*3600 gives -03:00, 5*3600+1800 gives +05:30,
    // and 0 gives +00:00. In the command, a quote or backslash is preceded by a backslash and the
    // tab becomes \x09. An empty file or checksum is written as "-".
    const Case cases[] = {
        {completed_x_reading(), -3 * 3600, std::string(64, 'f'),
         "2026-03-05T07:08:09-03:00 comando=\"*15|TXT|CPWIN\" resultado=concluida bytes=11 duracao=3.214s "
         "arquivo=\"leiturax.txt\" sha256=" + std::string(64, 'f') + "\n"},
        {odd, 5 * 3600 + 1800, "",
         "2026-03-05T07:08:09+05:30 comando=\"*18|a\\\"b\\\\c|\\x09|C|TXT|CPWIN\" resultado=silencio bytes=0 "
         "duracao=125.999s arquivo=- sha256=-\n"},
        {odd, 0, "",
         "2026-03-05T07:08:09+00:00 comando=\"*18|a\\\"b\\\\c|\\x09|C|TXT|CPWIN\" resultado=silencio bytes=0 "
         "duracao=125.999s arquivo=- sha256=-\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(capture_log_line(c.capture, at(2026, 3, 5, 7, 8, 9), c.offset, c.sha256), c.line);
    }
}

TEST(Audit, FailuresAreReportedAndNeverTouchTheReading) {
    struct Case {
        const char *what;
        // Each case blocks exactly one of the three outputs of the trail, so exactly one warning
        // is expected.
        const char *blocked;  // made a directory (or, for historico, a file)
        std::string warning;
        bool sha256_file;  // still written
        bool history;      // still made
        bool log;          // still written
    } const cases[] = {
        {"historico is a file", kHistoryDirectory, "a copia em historico/ nao foi gravada: historico nao e um diretorio",
         true, false, true},
        {"checksum name is a directory", "leiturax.txt.sha256", "o arquivo leiturax.txt.sha256 nao foi gravado: ",
         false, true, true},
        {"log name is a directory", kCaptureLog, "a linha de leituras.log nao foi gravada: ", true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        dir.write("leiturax.txt", "the reading\n");
        // historico/ is blocked by a regular file in its place; the checksum and log are blocked
        // by a directory under their names.
        if (std::string(c.blocked) == kHistoryDirectory) {
            dir.write(kHistoryDirectory, "");
        } else {
            std::filesystem::create_directory(dir.path() / c.blocked);
        }
        const AuditReport report = record_capture(completed_x_reading(), time_of(at(2026, 1, 1, 0, 0, 0)));
        ASSERT_EQ(report.warnings.size(), 1u) << testing::PrintToString(report.warnings);
        // Only a prefix is compared, because the two warnings that end in ": " go on with more
        // text.
        EXPECT_EQ(report.warnings[0].substr(0, c.warning.size()), c.warning);
        EXPECT_EQ(dir.read("leiturax.txt"), "the reading\n");
        EXPECT_EQ(report.sha256, sha256_hex("the reading\n"));
        // regular_file gives "" for a directory, so the comparison is false exactly when that
        // output was blocked.
        EXPECT_EQ(regular_file(dir, "leiturax.txt.sha256") == report.sha256 + "  leiturax.txt\n", c.sha256_file);
        EXPECT_EQ(!report.history_copy.empty(), c.history);
        EXPECT_EQ(regular_file(dir, kCaptureLog).find(report.sha256) != std::string::npos, c.log);
        // No temporary file is left anywhere.
        for (const std::string &file : dir.files()) {
            EXPECT_EQ(file.find(atomic_file::kWorkFolder), std::string::npos) << file;
            EXPECT_EQ(file.find(".txt.sha256."), std::string::npos) << file;
        }
    }
}

TEST(Audit, HistoryNames) {
    const std::tm local = at(2026, 2, 3, 4, 5, 6);
    // With no attempt number the name has no suffix. Attempt 2 inserts _002 before the extension,
    // and a name with no extension gets the suffix at its end.
    EXPECT_EQ(history_name("leituramfd.txt", local), "20260203-040506-leituramfd.txt");
    EXPECT_EQ(history_name("leituramfd.txt", local, 2), "20260203-040506-leituramfd_002.txt");
    EXPECT_EQ(history_name("leituramfd_parcial.txt", local, 12), "20260203-040506-leituramfd_parcial_012.txt");
    EXPECT_EQ(history_name("semextensao", local, 3), "20260203-040506-semextensao_003");
    // Names of one second sort in the order of their numbers, the first
    // (unnumbered) before all.
    std::vector<std::string> names;
    // The suffix is padded to three digits, so 9 sorts before 10. The unnumbered name sorts first
    // because its '.' comes before '_' in byte order.
    for (int attempt : {1, 2, 9, 10, 11, 100, 999}) names.push_back(history_name("leiturax.txt", local, attempt));
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

}  // namespace

namespace {

// Sets both access and modification time to whole seconds. The ASSERT returns only from this
// helper, not from the test.
void set_mtime(const char *path, std::time_t when) {
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path, times, 0), 0);
}

TEST(Audit, AStalePartialTextIsMovedAsideNeverLost) {
    // 2026-01-02 03:04:05 becomes the partial file's modification time, so its history copy must
    // be named 20260102-030405-leiturax_parcial.txt.
    const std::time_t written = time_of(at(2026, 1, 2, 3, 4, 5));
    const std::string copy = "20260102-030405-leiturax_parcial.txt";
    enum class Before { nothing, same_copy, no_copy, other_copy_that_second, history_is_a_file };
    struct Case {
        const char *what;
        Before before;
        std::vector<std::string> history;  // after, with "text" or "other" as content
        bool partial_stays;
    } const cases[] = {
        {"no partial file", Before::nothing, {}, false},
        {"its copy is already there: the file goes", Before::same_copy, {copy}, false},
        {"no copy yet: moved there", Before::no_copy, {copy}, false},
        {"another copy of that second: the next name",
         Before::other_copy_that_second,
         {copy, "20260102-030405-leiturax_parcial_002.txt"},
         false},
        {"historico is a file: it stays", Before::history_is_a_file, {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        if (c.before != Before::nothing) {
            dir.write("leiturax_parcial.txt", "text");
            set_mtime("leiturax_parcial.txt", written);
        }
        if (c.before == Before::history_is_a_file) dir.write(kHistoryDirectory, "");
        // same_copy puts the identical text under the expected name, so the partial file is
        // removed without a second copy. other_copy_that_second puts different text there, which
        // forces the _002 name.
        if (c.before == Before::same_copy || c.before == Before::other_copy_that_second) {
            std::filesystem::create_directory(kHistoryDirectory);
            dir.write(std::string(kHistoryDirectory) + "/" + copy,
                      c.before == Before::same_copy ? "text" : "other");
        }
        std::vector<std::string> warnings;
        move_partial_aside("leiturax_parcial.txt", warnings);
        EXPECT_EQ(dir.exists("leiturax_parcial.txt"), c.partial_stays);
        EXPECT_EQ(warnings.empty(), !c.partial_stays) << testing::PrintToString(warnings);
        if (c.before != Before::history_is_a_file) {
            EXPECT_EQ(history_files(dir), c.history);
        }
        // The text is somewhere, once.
        if (c.before == Before::nothing) continue;
        // The partial file, if it stays, counts once, and so does each history copy holding
        // "text". A total of exactly 1 means the text was neither lost nor copied twice.
        int holding = c.partial_stays ? 1 : 0;
        for (const std::string &name : history_files(dir))
            holding += dir.read(std::string(kHistoryDirectory) + "/" + name) == "text" ? 1 : 0;
        EXPECT_EQ(holding, 1);
    }
}

// A child commits a reading and dies right after the commit, before the
// checksum file, as a kill at that instant would leave it.
void commit_and_die_before_the_checksum(const std::string &text, std::time_t ended) {
    // The child runs the commit while the parent only waits, so the _exit inside the seam stands
    // in for a kill. _exit also skips the child's exit handlers and gtest teardown.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The seam is consulted for each file step. Returning 0 lets the step go ahead, and the
        // sync of the checksum file ends the child with status 0 right after the reading was
        // committed.
        qvcom_seam::file_fault = [](const char *step, const char *name) {
            if (std::string(step) == "sync" && std::string(name) == "leiturax.txt.sha256") ::_exit(0);
            return 0;
        };
        ReadingFile file("leiturax.txt");
        // Exit status 1 means the write failed before the commit; the parent accepts only 0.
        if (!file.write(text)) ::_exit(1);
        CaptureAudit capture = completed_x_reading();
        capture.text_bytes = text.size();
        capture.file = "leiturax.txt";
        commit_reading(file, capture, ended);
        ::_exit(2);  // the seam did not stop it
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
}

TEST(Audit, TheNextRunFinishesATrailLeftHalfWritten) {
    TempDir dir;
    const std::time_t ended = time_of(at(2026, 5, 6, 7, 8, 9));
    dir.write("leiturax.txt", "old reading\n");
    dir.write("leiturax.txt.sha256", sha256_hex("old reading\n") + "  leiturax.txt\n");
    commit_and_die_before_the_checksum("new reading\n", ended);
    // An ASSERT failing inside the helper returns only from the helper, so the test stops here
    // itself.
    if (HasFatalFailure()) return;
    // Committed, but the trail is still the old reading's.
    ASSERT_EQ(dir.read("leiturax.txt"), "new reading\n");
    EXPECT_NE(dir.read("leiturax.txt.sha256"), sha256_hex("new reading\n") + "  leiturax.txt\n");

    // Recovery completes the checksum, names the history copy after the capture's end time
    // (20260506-070809), and writes one line with bytes=12, the length of "new reading\n".
    EXPECT_TRUE(finish_interrupted_work().empty());
    EXPECT_EQ(dir.read("leiturax.txt.sha256"), sha256_hex("new reading\n") + "  leiturax.txt\n");
    EXPECT_EQ(history_files(dir), std::vector<std::string>{"20260506-070809-leiturax.txt"});
    const std::string log = dir.read(kCaptureLog);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("resultado=concluida bytes=12 "), std::string::npos) << log;
    EXPECT_NE(log.find("sha256=" + sha256_hex("new reading\n") + "\n"), std::string::npos) << log;
    // Done once: a second run finds nothing more to do.
    EXPECT_TRUE(finish_interrupted_work().empty());
    EXPECT_EQ(dir.read(kCaptureLog), log);
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"historico/20260506-070809-leiturax.txt", "leituras.log",
                                                     "leiturax.txt", "leiturax.txt.sha256"}));
}

TEST(Audit, AFileChangedSinceTheKillKeepsItsChecksumAndTheLogSaysWhy) {
    TempDir dir;
    dir.write("leiturax.txt.sha256", sha256_hex("old reading\n") + "  leiturax.txt\n");
    commit_and_die_before_the_checksum("new reading\n", time_of(at(2026, 5, 6, 7, 8, 9)));
    if (HasFatalFailure()) return;
    // The file is now 15 bytes that differ from the committed text, so recovery must not give it a
    // checksum or a history copy.
    dir.write("leiturax.txt", "edited by hand\n");

    const std::vector<std::string> warnings = finish_interrupted_work();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("leiturax.txt.sha256 nao foi alterado"), std::string::npos) << warnings[0];
    EXPECT_EQ(dir.read("leiturax.txt.sha256"), sha256_hex("old reading\n") + "  leiturax.txt\n");
    EXPECT_FALSE(dir.exists(kHistoryDirectory));
    const std::string log = dir.read(kCaptureLog);
    // bytes=12 comes from the interrupted capture's record, not from the 15 bytes now in the file.
    EXPECT_NE(log.find(" resultado=trilha_interrompida bytes=12 "), std::string::npos) << log;
    EXPECT_EQ(log.find("concluida"), std::string::npos) << log;
}

// A journal the start-up cannot use (damaged by hand or by the disk, or
// missing a field of the trail) is neither acted on nor removed: the
// operator is told where it is, every run, until someone looks at it.
TEST(Audit, AJournalThatCannotBeUsedStaysAsFoundAndIsReported) {
    // The first journal has whole lines but, as the comment above says, lacks a field of the
    // trail; the second is cut off in the middle of a key.
    for (const std::string &journal : {std::string("tramelino-intencao=1\ntipo=trilha\narquivo=leiturax.txt\ncampos=1\n"),
                                      std::string("tramelino-intencao=1\ntipo=trilha\narqu")}) {
        SCOPED_TRACE(journal);
        TempDir dir;
        dir.write("leiturax.txt", "a reading\n");
        std::filesystem::create_directory(atomic_file::kWorkFolder);
        const std::string record = std::string(atomic_file::kWorkFolder) + "/trilha-7.pendente";
        dir.write(record, journal);
        // Two passes show the journal is reported again on each run and left byte for byte as
        // found.
        for (int run = 0; run < 2; ++run) {
            const std::vector<std::string> warnings = finish_interrupted_work();
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find(record), std::string::npos) << warnings[0];
            EXPECT_EQ(dir.read(record), journal);
            // Only the journal and the reading exist: no log line, checksum or history copy was
            // made from the unusable journal.
            EXPECT_EQ(dir.files(), (std::vector<std::string>{record, "leiturax.txt"}));
        }
    }
}

}  // namespace
