// Long readings in parts, through the real program against a printer with a
// history: the stitched reading is the concatenation of its parts and holds
// every record of the range once, in order; a stopped job carries on from
// its first missing part; the folder's evidence moves to historico/.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "atomic_file.h"
#include "core/audit.h"
#include "cli/command_line.h"
#include "core/parts_folder.h"
#include "pipe_session.h"
#include "printer_emulator.h"
#include "menu/prompts.h"
#include "temp_dir.h"
#include "terminal_session.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

const std::string kComxConfig = "[PORTA]\n[COMX]\n\n[VELOCIDADE]\n[9600]\n";
constexpr std::size_t kHistoryDays = 40;

// The numbers of the records in a reading text: the CRZ of each Z
// reduction ("REDUCAO Z  CRZ:0001 ..."), the COO of each document
// ("... CCF:000001 COO:000001").
std::vector<unsigned> records_in(const std::string &text) {
    std::vector<unsigned> numbers;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        unsigned n = 0;
        if (line.rfind("REDUCAO Z  CRZ:", 0) == 0 && std::sscanf(line.c_str() + 15, "%4u", &n) == 1)
            numbers.push_back(n);
        if (const auto at = line.find("CCF:"); at != std::string::npos &&
                                               std::sscanf(line.c_str() + at, "CCF:%*6u COO:%6u", &n) == 1)
            numbers.push_back(n);
        pos = end + 1;
    }
    return numbers;
}

// A log line's field: `name=value`, the value up to the next space.
std::string field(const std::string &line, const std::string &name) {
    const std::size_t at = line.find(" " + name + "=");
    if (at == std::string::npos) return "";
    const std::size_t from = at + name.size() + 2;
    return line.substr(from, line.find(' ', from) - from);
}

// A log line's `duracao` in milliseconds ("12.345s").
long duration_ms(const std::string &line) {
    long seconds = -1, milliseconds = -1;
    EXPECT_EQ(std::sscanf(field(line, "duracao").c_str(), "%ld.%03lds", &seconds, &milliseconds), 2) << line;
    return seconds * 1000 + milliseconds;
}

// The job's line (the last) gives the capture time of all its runs: the sum
// of every capture of its parts before it, and not only this run's.
void expect_job_time_is_its_parts(const std::vector<std::string> &log) {
    ASSERT_GE(log.size(), 2u);
    long parts = 0;
    for (std::size_t k = 0; k + 1 < log.size(); ++k) parts += duration_ms(log[k]);
    EXPECT_GT(parts, 0);
    EXPECT_EQ(duration_ms(log.back()), parts) << testing::PrintToString(log);
}

class Parts : public testing::Test {
protected:
    Parts() {
        printer.enable_readings(reading_options());
        dir.write("QVCOM.ini", kComxConfig);
        dir.write("ports.ini", printer.slave_path() + "\n");
    }
    static emu::ReadingOptions reading_options() {
        emu::ReadingOptions options;
        options.frame_size = 200;
        options.seed = 21;
        options.history_days = kHistoryDays;
        return options;
    }
    void run(const std::vector<std::string> &arguments) {
        session = std::make_unique<PipeSession>(TRAMELINO_PROGRAM, arguments, dir.path());
    }
    // The job's plan as the program makes it, and the reading it must end with.
    static PartsPlan plan_of(const std::vector<std::string> &arguments) {
        const Job job = parse_command_line(arguments, QV_Getdataatual);
        EXPECT_TRUE(job.parts) << job.error;
        return *job.parts;
    }
    std::string concatenation(const PartsPlan &plan) const {
        std::string text;
        for (std::size_t k = 0; k < plan.count(); ++k) text += printer.expected_reading(plan.part(k).command);
        return text;
    }
    std::string folder_in_history() const {
        for (const std::string &name : dir.entries(kHistoryDirectory))
            if (name.find(".partes") != std::string::npos) return std::string(kHistoryDirectory) + "/" + name;
        return "";
    }
    bool sha256sum_checks(const std::string &where, const std::string &sums) const {
        const std::string check = "cd '" + (dir.path() / where).string() + "' && sha256sum --quiet -c " + sums;
        return std::system(check.c_str()) == 0;
    }

    // A printer of its own, with this serial on its readings ("": none).
    static std::unique_ptr<emu::Printer> printer_with_serial(const std::string &serial) {
        auto made = std::make_unique<emu::Printer>();
        emu::ReadingOptions options = reading_options();
        options.serial = serial;
        made->enable_readings(options);
        return made;
    }
    // The folder as a job of `arguments` stopped after its first `kept`
    // parts leaves it, from a whole run of the job through `port`: those
    // parts, their lines and the job's record (its printer with them).
    void stop_after(const std::vector<std::string> &arguments, const std::string &port, std::size_t kept,
                    const std::string &reading) {
        std::vector<std::string> line = arguments;
        line.insert(line.end(), {"--porta", port});
        run(line);
        ASSERT_EQ(session->wait_exit(), 0) << session->err();
        const std::string moved = folder_in_history();
        const std::string folder = parts_folder_name(reading);
        const PartsPlan plan = plan_of(arguments);
        std::filesystem::create_directory(dir.path() / folder);
        std::vector<std::string> copied{kPartsJob};
        for (std::size_t k = 0; k < kept; ++k) copied.push_back(plan.part(k).file_name);
        for (const std::string &name : copied) dir.write(folder + "/" + name, dir.read(moved + "/" + name));
        const std::vector<std::string> sums = lines_of(dir.read(moved + "/" + kPartsSums));
        std::string listed;
        for (std::size_t k = 0; k < kept; ++k) listed += sums[k] + "\n";
        dir.write(folder + "/" + kPartsSums, listed);
        std::filesystem::remove_all(dir.path() / kHistoryDirectory);
        std::filesystem::remove(dir.path() / reading);
        std::filesystem::remove(dir.path() / (reading + ".sha256"));
        std::filesystem::remove(dir.path() / kCaptureLog);
    }
    // Every file under the directory with its content, for "nothing was written".
    std::map<std::string, std::string> tree() const {
        std::map<std::string, std::string> files;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(dir.path())) {
            const std::string name = std::filesystem::relative(entry.path(), dir.path()).string();
            files[name] = entry.is_regular_file() ? dir.read(name) : "<folder>";
        }
        return files;
    }

    TempDir dir;
    emu::Printer printer;
    std::unique_ptr<PipeSession> session;
};

TEST_F(Parts, StitchedReadingHoldsEveryRecordOfTheRangeOnceInOrder) {
    const emu::PrinterHistory history = emu::printer_history(reading_options());
    const unsigned last_coo = history.documents.back().number;
    auto in_range = [](const std::vector<emu::HistoryRecord> &records, auto keep) {
        std::vector<unsigned> numbers;
        for (const auto &r : records)
            if (keep(r)) numbers.push_back(r.number);
        return numbers;
    };
    auto dates = [](year_month_day a, year_month_day b) {
        return [=](const emu::HistoryRecord &r) { return sys_days(a) <= sys_days(r.date) && r.date <= b; };
    };
    auto numbers = [](unsigned a, unsigned b) {
        return [=](const emu::HistoryRecord &r) { return a <= r.number && r.number <= b; };
    };
    const struct {
        std::vector<std::string> arguments;
        std::string file;
        std::vector<unsigned> records;
    } cases[] = {
        // A range not divisible by N.
        {{"mfd-coo", "1", "30", "0", "--partes", "7"}, "leituramfd.txt", in_range(history.documents, numbers(1, 30))},
        // N = 1.
        {{"mf-crz", "3", "8", "--partes", "1"}, "leituramf.txt", in_range(history.reductions, numbers(3, 8))},
        // A single number.
        {{"mf-crz", "5", "5", "--partes", "4"}, "leituramf.txt", {5}},
        // Beyond the printer's history: the parts past it hold no record.
        {{"mfd-coo", std::to_string(last_coo - 4), std::to_string(last_coo + 20), "0", "--partes", "10"},
         "leituramfd.txt", in_range(history.documents, numbers(last_coo - 4, last_coo))},
        // Dates across a month's end and the leap day.
        {{"mfd-data", "25/02/2020", "05/03/2020", "--partes", "3"}, "leituramfd.txt",
         in_range(history.documents, dates(year{2020} / 2 / 25, year{2020} / 3 / 5))},
        {{"mf-data", "--partes", "2", "27/02/20", "02032020", "--simples"}, "leituramf.txt",
         in_range(history.reductions, dates(year{2020} / 2 / 27, year{2020} / 3 / 2))},
        // --partes before the job's name, with its value after "=".
        {{"--partes=4", "mf-crz", "9", "14"}, "leituramf.txt", in_range(history.reductions, numbers(9, 14))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1] + " " + c.arguments[2]);
        const PartsPlan plan = plan_of(c.arguments);
        printer.clear_records();
        run(c.arguments);
        ASSERT_EQ(session->wait_exit(), 0) << session->err();

        // Each part asked once, in order, with its own command.
        std::vector<std::string> commands;
        for (std::size_t k = 0; k < plan.count(); ++k) commands.push_back(plan.part(k).command);
        EXPECT_EQ(printer.commands(), commands);
        const std::string stitched = dir.read(c.file);
        EXPECT_EQ(stitched, concatenation(plan));
        EXPECT_EQ(records_in(stitched), c.records);
        EXPECT_EQ(session->out(), c.file + " " + std::to_string(stitched.size()) + "\n");

        // Standard error, not a terminal: one line per committed part.
        const std::vector<std::string> said = lines_of(session->err());
        ASSERT_EQ(said.size(), plan.count()) << session->err();
        for (std::size_t k = 0; k < plan.count(); ++k) {
            const Part part = plan.part(k);
            EXPECT_EQ(said[k], "Parte " + std::to_string(k + 1) + " de " + std::to_string(plan.count()) + " (" +
                                   part.range + "): " + parts_folder_name(c.file) + "/" + part.file_name + " " +
                                   std::to_string(printer.expected_reading(part.command).size()) + " bytes");
        }

        // The whole trail for the stitched reading; the folder moved to
        // historico/ with every part, its checksums and the job.
        EXPECT_TRUE(sha256sum_checks("", c.file + ".sha256"));
        EXPECT_FALSE(std::filesystem::exists(dir.path() / parts_folder_name(c.file)));
        const std::string moved = folder_in_history();
        ASSERT_FALSE(moved.empty());
        EXPECT_TRUE(sha256sum_checks(moved, kPartsSums));
        EXPECT_EQ(lines_of(dir.read(moved + "/" + kPartsSums)).size(), plan.count());
        EXPECT_EQ(dir.read(moved + "/" + kPartsJob).substr(0, plan.arguments().size() + 1), plan.arguments() + "\n");
        const std::vector<std::string> log = lines_of(dir.read(kCaptureLog));
        ASSERT_EQ(log.size(), plan.count() + 1);
        const std::string count = std::to_string(plan.count()) + (plan.count() == 1 ? " parte" : " partes");
        EXPECT_NE(log.back().find("comando=\"" + plan.arguments() + " (" + count + ")\" resultado=concluida bytes=" +
                                  std::to_string(stitched.size())),
                  std::string::npos)
            << log.back();
        std::filesystem::remove_all(dir.path() / kHistoryDirectory);
        std::filesystem::remove(dir.path() / kCaptureLog);
    }
}

TEST_F(Parts, RefusalsExitWithTwoAndSendNothing) {
    const struct {
        std::vector<std::string> arguments;
        const char *reason;
    } cases[] = {
        {{"leitura-x", "--partes", "2"}, "--partes nao vale para leitura-x"},
        {{"mf-crz", "--partes", "2"}, "INICIAL FINAL"},
        {{"mf-crz", "1", "10", "--partes", "0"}, "numero de partes invalido"},
        {{"mfd-data", "30/02/2021", "01/03/2021", "--partes", "2"}, "data invalida"},
        {{"mf-data", "02/03/2021", "01/03/2021", "--partes", "2"}, "nao pode ser posterior"},
        {{"mf-crz", "1", "10", "--partes", "2", "--partes", "2"}, "--partes foi dada mais de uma vez"},
        {{"mfd-coo", "0", "999999", "0", "--partes", "1"}, "o maximo e 100000 partes"},
        {{"mfd-data", "01/01/0000", "31/12/9999", "--partes", "1"}, "data anterior a 01/01/1990"},
        {{"leitura-x", "--abandonar"}, "--abandonar vale so"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
        run(c.arguments);
        EXPECT_EQ(session->wait_exit(), 2);
        EXPECT_NE(session->err().find(c.reason), std::string::npos) << session->err();
        EXPECT_EQ(session->out(), "");
    }
    EXPECT_TRUE(printer.commands().empty());
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"QVCOM.ini", "ports.ini"}));
}

// A job stopped in its third part carries on from its first missing part;
// a part that no longer matches its checksum is kept aside and asked again;
// a different job meanwhile is refused; once done, the same command is a
// new job.
TEST_F(Parts, StoppedJobResumesFromItsFirstMissingPart) {
    // Paced, so that a part lasts about a second on the line.
    emu::Printer paced(emu::Options{.speed = B38400, .paced = true});
    paced.enable_readings(reading_options());
    dir.write("QVCOM.ini", "[PORTA]\n[COMX]\n\n[VELOCIDADE]\n[38400]\n");
    dir.write("ports.ini", paced.slave_path() + "\n");
    const std::vector<std::string> arguments{"mfd-coo", "1", "10", "0", "--partes", "2"};
    const PartsPlan plan = plan_of(arguments);
    ASSERT_EQ(plan.count(), 5u);
    const std::string folder = parts_folder_name("leituramfd.txt");
    const std::string sums = folder + "/" + kPartsSums;
    auto committed = [&] {
        return std::filesystem::exists(dir.path() / sums) ? lines_of(dir.read(sums)).size() : 0u;
    };
    run(arguments);
    const auto deadline = steady_clock::now() + 60s;
    while (committed() < 2 && steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    session->send_signal(SIGINT);
    EXPECT_EQ(session->wait_exit(), 130) << session->err();
    const std::size_t done = committed();
    ASSERT_GE(done, 2u);
    ASSERT_LT(done, plan.count());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "leituramfd.txt"));

    // The printer still sends the rest of the stopped part: the runs below
    // follow at once, as a job resumed by hand or by cron would meet it.
    const std::size_t asked_before = paced.commands().size();

    // Another job for the same reading file: refused, nothing sent.
    run({"mfd-coo", "1", "10", "0", "--partes", "5"});
    EXPECT_EQ(session->wait_exit(), 2);
    EXPECT_NE(session->err().find(folder + "/"), std::string::npos) << session->err();
    EXPECT_NE(session->err().find(plan.arguments()), std::string::npos) << session->err();
    EXPECT_EQ(paced.commands().size(), asked_before);

    // Part 1 damaged on disk: moved aside, never deleted, asked again; its
    // line in SHA256SUMS is kept beside it.
    const std::string first = folder + "/" + plan.part(0).file_name;
    const std::string first_line = lines_of(dir.read(sums))[0];
    ASSERT_NE(first_line.find(plan.part(0).file_name), std::string::npos) << first_line;
    std::string damaged = dir.read(first);
    damaged[damaged.size() / 2] ^= 0x01;  // one flipped bit: same size, another hash
    dir.write(first, damaged);
    run(arguments);
    ASSERT_EQ(session->wait_exit(60s), 0) << session->err();
    std::vector<std::string> asked{plan.part(0).command};
    for (std::size_t k = done; k < plan.count(); ++k) asked.push_back(plan.part(k).command);
    const std::vector<std::string> all = paced.commands();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(asked_before), all.end()), asked);
    EXPECT_NE(session->err().find("nao confere"), std::string::npos) << session->err();
    std::string expected;
    for (std::size_t k = 0; k < plan.count(); ++k) expected += paced.expected_reading(plan.part(k).command);
    EXPECT_EQ(dir.read("leituramfd.txt"), expected);
    const std::string moved = folder_in_history();
    ASSERT_FALSE(moved.empty());
    std::string kept_aside;
    for (const std::string &name : dir.entries(moved))
        if (name.find(".invalido-") != std::string::npos && !name.ends_with(".sha256")) kept_aside = name;
    ASSERT_FALSE(kept_aside.empty());
    EXPECT_EQ(dir.read(moved + "/" + kept_aside), damaged);
    EXPECT_TRUE(sha256sum_checks(moved, kPartsSums));
    EXPECT_EQ(dir.read(moved + "/" + kept_aside + ".sha256"), first_line + "\n");
    EXPECT_EQ(lines_of(dir.read(moved + "/" + kPartsSums)).size(), plan.count());
    // Two runs' captures, the interrupted one's included.
    expect_job_time_is_its_parts(lines_of(dir.read(kCaptureLog)));

    // The same command again starts a new job beside the first's evidence.
    paced.clear_records();
    run(arguments);
    ASSERT_EQ(session->wait_exit(60s), 0) << session->err();
    EXPECT_EQ(paced.commands().size(), plan.count());
    EXPECT_EQ(dir.read("leituramfd.txt"), expected);
    std::size_t folders = 0;
    for (const std::string &name : dir.entries(kHistoryDirectory)) folders += name.find(".partes") != std::string::npos;
    EXPECT_EQ(folders, 2u);
}

// No text of a part is ever thrown away: a part stopped by a signal keeps
// its text as its `_parcial` file, a part whose run was killed outright has
// it taken from the folder's work folder by the next run, and the earlier
// `_parcial` is set aside beside it, not replaced. All of it goes to
// historico/ with the folder; the stitched reading makes the reading's own
// stale `_parcial` file go aside as any completed reading does.
TEST_F(Parts, NoTextOfAStoppedPartIsThrownAway) {
    emu::Printer paced(emu::Options{.speed = B38400, .paced = true});
    paced.enable_readings(reading_options());
    dir.write("QVCOM.ini", "[PORTA]\n[COMX]\n\n[VELOCIDADE]\n[38400]\n");
    dir.write("ports.ini", paced.slave_path() + "\n");
    dir.write("leituramf_parcial.txt", "an earlier partial text\n");
    const std::vector<std::string> arguments{"mf-crz", "1", "12", "--partes", "4"};
    const PartsPlan plan = plan_of(arguments);
    const std::string second = paced.expected_reading(plan.part(1).command);
    const std::filesystem::path work = dir.path() / parts_folder_name("leituramf.txt") / atomic_file::kWorkFolder;
    // Stops the run once the second part's text is arriving.
    auto stop_in_the_second_part = [&](int signal_number) {
        const std::size_t asked = paced.commands().size();
        const auto deadline = steady_clock::now() + 60s;
        for (bool arriving = false; !arriving && steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(5ms);
            if (paced.commands().size() <= asked) continue;  // this run has not asked yet
            std::error_code ignored;
            for (const auto &entry : std::filesystem::directory_iterator(work, ignored))
                arriving = arriving || (entry.is_regular_file(ignored) && entry.file_size(ignored) > 0 &&
                                        entry.path().filename().string().starts_with(plan.part(1).file_name));
        }
        session->send_signal(signal_number);
        return session->wait_exit(30s);
    };
    for (const int signal_number : {SIGINT, SIGINT, SIGKILL}) {
        run(arguments);
        ASSERT_EQ(stop_in_the_second_part(signal_number), 128 + signal_number) << session->err();
    }
    run(arguments);
    ASSERT_EQ(session->wait_exit(60s), 0) << session->err();
    EXPECT_EQ(dir.read("leituramf.txt"), concatenation(plan));

    // The folder in historico/ holds the three texts of the second part,
    // each a beginning of it: the killed run's as its `_parcial` file, the
    // interrupted runs' beside it under their own times.
    const std::string moved = folder_in_history();
    ASSERT_FALSE(moved.empty());
    const std::string stem = plan.part(1).file_name.substr(0, plan.part(1).file_name.size() - 4) + "_parcial";
    std::vector<std::string> texts;
    for (const std::string &name : dir.entries(moved))
        if (name.starts_with(stem)) texts.push_back(dir.read(moved + "/" + name));
    ASSERT_EQ(texts.size(), 3u) << testing::PrintToString(dir.entries(moved));
    for (const std::string &text : texts) {
        EXPECT_FALSE(text.empty());
        EXPECT_TRUE(second.starts_with(text)) << text.size();
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / moved / atomic_file::kWorkFolder));
    // Each text has its line in the log, the killed run's as "interrompida",
    // written by the run that kept it, with the part's own command.
    const std::string kept = parts_folder_name("leituramf.txt") + "/" + stem + ".txt";
    std::multiset<std::string> logged, on_disk;
    std::size_t killed = 0;
    for (const std::string &line : lines_of(dir.read(kCaptureLog))) {
        if (field(line, "arquivo") != "\"" + kept + "\"") continue;
        logged.insert(field(line, "bytes"));
        EXPECT_NE(line.find(" comando=\"" + plan.part(1).command + "\" "), std::string::npos) << line;
        if (field(line, "resultado") != "interrompida") continue;
        ++killed;
        EXPECT_EQ(field(line, "bytes"), std::to_string(dir.read(moved + "/" + stem + ".txt").size())) << line;
    }
    for (const std::string &text : texts) on_disk.insert(std::to_string(text.size()));
    EXPECT_EQ(logged, on_disk);
    EXPECT_EQ(killed, 1u);
    // The reading's own stale `_parcial` file went to historico/.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "leituramf_parcial.txt"));
    bool copied = false;
    for (const std::string &name : dir.entries(kHistoryDirectory))
        copied = copied || (name.ends_with("-leituramf_parcial.txt") &&
                            dir.read(std::string(kHistoryDirectory) + "/" + name) == "an earlier partial text\n");
    EXPECT_TRUE(copied) << testing::PrintToString(dir.entries(kHistoryDirectory));
}

// Stopped right after a part was renamed into place, before its line: the
// part is whole, taken in, and not asked again.
TEST_F(Parts, PartCommittedWithoutItsLineIsTakenIn) {
    const std::vector<std::string> arguments{"mf-crz", "1", "9", "--partes", "3"};
    const PartsPlan plan = plan_of(arguments);
    run(arguments);
    ASSERT_EQ(session->wait_exit(), 0) << session->err();
    const std::string stitched = dir.read("leituramf.txt");
    // Rebuild the state of the stop in a new directory: parts 1 and 2 on
    // disk, only part 1 listed.
    const std::string moved = folder_in_history();
    const std::string folder = parts_folder_name("leituramf.txt");
    std::filesystem::create_directory(dir.path() / folder);
    for (const char *name : {kPartsJob, "0001-0003.txt", "0004-0006.txt"})
        dir.write(folder + "/" + name, dir.read(moved + "/" + name));
    dir.write(folder + "/" + kPartsSums, lines_of(dir.read(moved + "/" + kPartsSums))[0] + "\n");
    std::filesystem::remove_all(dir.path() / kHistoryDirectory);
    std::filesystem::remove(dir.path() / "leituramf.txt");
    printer.clear_records();
    run(arguments);
    ASSERT_EQ(session->wait_exit(), 0) << session->err();
    EXPECT_EQ(printer.commands(), std::vector<std::string>{plan.part(2).command});
    EXPECT_EQ(dir.read("leituramf.txt"), stitched);
    EXPECT_TRUE(sha256sum_checks(folder_in_history(), kPartsSums));
}

// A full disk at the stitch: exit 4, the parts stay; the same command then
// only stitches.
TEST_F(Parts, StitchThatCannotBeWrittenKeepsThePartsForTheNextRun) {
    const std::vector<std::string> arguments{"mf-crz", "1", "4", "--partes", "2"};
    const PartsPlan plan = plan_of(arguments);
    // A reading file that cannot be replaced (a directory in its place)
    // fails the stitch's commit as a full disk would.
    std::filesystem::create_directory(dir.path() / "leituramf.txt");
    run(arguments);
    EXPECT_EQ(session->wait_exit(), 4) << session->err();
    EXPECT_NE(session->err().find("leituramf.txt"), std::string::npos) << session->err();
    EXPECT_EQ(printer.commands().size(), 2u);
    EXPECT_EQ(lines_of(dir.read("leituramf.partes/" + std::string(kPartsSums))).size(), 2u);
    std::filesystem::remove(dir.path() / "leituramf.txt");
    printer.clear_records();
    run(arguments);
    ASSERT_EQ(session->wait_exit(), 0) << session->err();
    EXPECT_TRUE(printer.commands().empty());
    EXPECT_EQ(dir.read("leituramf.txt"), concatenation(plan));
    // A run that only stitched: the job's time is still its parts'.
    const std::vector<std::string> log = lines_of(dir.read(kCaptureLog));
    EXPECT_EQ(log.size(), plan.count() + 1);
    expect_job_time_is_its_parts(log);
}

// A job stopped after its second part on one printer, resumed through
// another port: the same printer (its serial; without one, its port) goes
// on; another printer's part is never committed, its text is kept aside
// under a name that says so, and the run ends with status 1 naming both.
TEST_F(Parts, JobResumesOnlyOnItsOwnPrinter) {
    const std::vector<std::string> arguments{"mf-crz", "1", "4", "--partes", "1"};
    const PartsPlan plan = plan_of(arguments);
    const std::string folder = parts_folder_name("leituramf.txt");
    enum class Then { symlink_to_first, other_printer };
    const struct {
        const char *story;
        std::string first_serial;
        Then then;
        std::string then_serial;
        bool resumes;
    } cases[] = {
        {"the same printer through another name", "AAAA1111", Then::symlink_to_first, "", true},
        {"the same printer on another adapter", "AAAA1111", Then::other_printer, "AAAA1111", true},
        {"another printer", "AAAA1111", Then::other_printer, "BBBB2222", false},
        {"a printer without a serial through another name", "", Then::symlink_to_first, "", true},
        {"another port, no serial", "", Then::other_printer, "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.story);
        const std::unique_ptr<emu::Printer> first = printer_with_serial(c.first_serial);
        stop_after(arguments, first->slave_path(), 2, "leituramf.txt");
        const std::string job_record = dir.read(folder + "/" + kPartsJob);
        EXPECT_NE(job_record.find("ECF fab=" + c.first_serial + " porta="), std::string::npos) << job_record;
        const std::map<std::string, std::string> before = tree();

        std::unique_ptr<emu::Printer> other;
        std::string port;
        if (c.then == Then::symlink_to_first) {
            port = (dir.path() / "ttyECF").string();
            std::filesystem::remove(port);
            std::filesystem::create_symlink(first->slave_path(), port);
        } else {
            other = printer_with_serial(c.then_serial);
            port = other->slave_path();
        }
        emu::Printer &then = other ? *other : *first;
        then.clear_records();
        std::vector<std::string> line = arguments;
        line.insert(line.end(), {"--porta", port});
        run(line);
        const int status = session->wait_exit();
        if (c.resumes) {
            ASSERT_EQ(status, 0) << session->err();
            EXPECT_NE(session->err().find("retomando"), std::string::npos) << session->err();
            EXPECT_EQ(then.commands(), (std::vector<std::string>{plan.part(2).command, plan.part(3).command}));
            // One seed and one serial: the same text from either.
            std::string expected;
            for (std::size_t k = 0; k < plan.count(); ++k) expected += then.expected_reading(plan.part(k).command);
            EXPECT_EQ(dir.read("leituramf.txt"), expected);
            EXPECT_TRUE(sha256sum_checks(folder_in_history(), kPartsSums));
            std::filesystem::remove_all(dir.path() / kHistoryDirectory);
            std::filesystem::remove(dir.path() / "ttyECF");
            continue;
        }
        EXPECT_EQ(status, 1) << session->err();
        EXPECT_EQ(session->out(), "");
        // Nothing of it committed: the job's files as they were, no reading.
        std::map<std::string, std::string> after = tree();
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "leituramf.txt"));
        for (const auto &[name, content] : before) EXPECT_EQ(after[name], content) << name;
        if (!c.then_serial.empty() || !c.first_serial.empty()) {
            // Its part was asked for and read: kept aside, named as another
            // printer's, and the message names both printers.
            EXPECT_EQ(then.commands(), std::vector<std::string>{plan.part(2).command});
            const std::string aside = folder + "/0003-0003_outro-ECF-" + c.then_serial + ".txt";
            EXPECT_EQ(dir.read(aside), then.expected_reading(plan.part(2).command));
            for (const std::string &named : {c.first_serial, c.then_serial, std::string("outro ECF")})
                EXPECT_NE(session->err().find(named), std::string::npos) << named << "\n" << session->err();
            after.erase(aside);
            EXPECT_NE(dir.read(kCaptureLog).find("resultado=outro_ecf"), std::string::npos);
            after.erase(kCaptureLog);
        } else {
            // Without a serial another port is another printer: nothing is asked.
            EXPECT_TRUE(then.commands().empty());
            for (const std::string &named :
                 {std::filesystem::canonical(first->slave_path()).string(), then.slave_path()})
                EXPECT_NE(session->err().find(named), std::string::npos) << named << "\n" << session->err();
        }
        EXPECT_EQ(after, before);
        std::filesystem::remove_all(dir.path() / folder);
    }
}

// Two runs of one job at once, on the same printer or on two: the second
// is refused at once (status 3, "em uso" with the folder), sends nothing
// and writes nothing; the first ends with its own printer's reading.
TEST_F(Parts, SecondRunOfAJobUnderWayIsRefusedAtOnce) {
    emu::Printer paced(emu::Options{.speed = B38400, .paced = true});
    paced.enable_readings(reading_options());
    const std::unique_ptr<emu::Printer> other = printer_with_serial("BBBB2222");
    const std::vector<std::string> arguments{"mf-crz", "1", "9", "--partes", "3"};
    const PartsPlan plan = plan_of(arguments);
    const std::string folder = parts_folder_name("leituramf.txt");
    for (const emu::Printer *second : {&paced, other.get()}) {
        SCOPED_TRACE(second == &paced ? "the same printer" : "another printer");
        paced.clear_records();
        other->clear_records();
        std::vector<std::string> line = arguments;
        line.insert(line.end(), {"--porta", paced.slave_path(), "--velocidade", "38400"});
        PipeSession first(TRAMELINO_PROGRAM, line, dir.path());
        const auto deadline = steady_clock::now() + 20s;
        while (paced.commands().empty() && steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        ASSERT_FALSE(paced.commands().empty()) << first.err();

        line = arguments;
        line.insert(line.end(), {"--porta", second->slave_path(), "--velocidade", "38400"});
        const auto started = steady_clock::now();
        run(line);
        EXPECT_EQ(session->wait_exit(), 3) << session->err();
        EXPECT_LT(steady_clock::now() - started, 5s);
        EXPECT_NE(session->err().find("em uso"), std::string::npos) << session->err();
        EXPECT_NE(session->err().find(folder + "/"), std::string::npos) << session->err();
        EXPECT_EQ(session->out(), "");
        EXPECT_TRUE(other->commands().empty());

        ASSERT_EQ(first.wait_exit(60s), 0) << first.err();
        // Every command the printer got was the first run's, once each; the
        // log holds its lines only.
        std::vector<std::string> commands;
        for (std::size_t k = 0; k < plan.count(); ++k) commands.push_back(plan.part(k).command);
        EXPECT_EQ(paced.commands(), commands);
        EXPECT_EQ(lines_of(dir.read(kCaptureLog)).size(), plan.count() + 1);
        std::string expected;
        for (std::size_t k = 0; k < plan.count(); ++k) expected += paced.expected_reading(plan.part(k).command);
        EXPECT_EQ(dir.read("leituramf.txt"), expected);
        EXPECT_TRUE(sha256sum_checks(folder_in_history(), kPartsSums));
        EXPECT_FALSE(std::filesystem::exists(dir.path() / folder));
        std::filesystem::remove_all(dir.path() / kHistoryDirectory);
        std::filesystem::remove(dir.path() / kCaptureLog);
    }
}

// A job that cannot open its port leaves no folder: the next job for the
// same reading, another one, is not held up by it.
TEST_F(Parts, JobThatCannotOpenItsPortLeavesNoFolder) {
    run({"mf-crz", "1", "4", "--partes", "2", "--porta", (dir.path() / "no-such-port").string()});
    EXPECT_EQ(session->wait_exit(), 3) << session->err();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / parts_folder_name("leituramf.txt")));
    const std::vector<std::string> other{"mf-crz", "1", "3", "--partes", "3"};
    run(other);
    ASSERT_EQ(session->wait_exit(), 0) << session->err();
    EXPECT_EQ(dir.read("leituramf.txt"), concatenation(plan_of(other)));
}

// --abandonar: the unfinished job's folder goes to historico/ as it is,
// with a note of when and why; nothing is sent; the same command then
// starts afresh. Without an unfinished job it says so; another job's
// folder is not abandoned by this job's command.
TEST_F(Parts, AbandonedJobGoesToHistoryWithItsReason) {
    const std::vector<std::string> arguments{"mf-crz", "1", "4", "--partes", "1"};
    const std::string folder = parts_folder_name("leituramf.txt");
    stop_after(arguments, printer.slave_path(), 2, "leituramf.txt");
    const std::map<std::string, std::string> before = tree();
    printer.clear_records();

    run({"mf-crz", "1", "4", "--partes", "2", "--abandonar"});
    EXPECT_EQ(session->wait_exit(), 2) << session->err();
    EXPECT_NE(session->err().find("mf-crz 0001 0004 --partes 1 --abandonar"), std::string::npos) << session->err();
    EXPECT_EQ(tree(), before);

    run({"--abandonar", "mf-crz", "1", "4", "--partes", "1"});
    ASSERT_EQ(session->wait_exit(), 0) << session->err();
    EXPECT_NE(session->err().find("abandonado"), std::string::npos) << session->err();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / folder));
    const std::string moved = folder_in_history();
    ASSERT_FALSE(moved.empty());
    for (const auto &[name, content] : before) {
        if (name.starts_with(folder + "/")) {
            EXPECT_EQ(dir.read(moved + name.substr(folder.size())), content) << name;
        }
    }
    const std::string why = dir.read(moved + "/" + kPartsAbandoned);
    EXPECT_NE(why.find("abandonado pelo operador"), std::string::npos) << why;
    EXPECT_NE(why.find("mf-crz 0001 0004 --partes 1"), std::string::npos) << why;

    run({"mf-crz", "1", "4", "--partes", "1", "--abandonar"});
    EXPECT_EQ(session->wait_exit(), 0) << session->err();
    EXPECT_NE(session->err().find("nenhum trabalho por concluir"), std::string::npos) << session->err();
    EXPECT_TRUE(printer.commands().empty());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "leituramf.txt"));

    run(arguments);
    ASSERT_EQ(session->wait_exit(), 0) << session->err();
    EXPECT_EQ(printer.commands().size(), plan_of(arguments).count());
}

// On a terminal: a heading per part, the part's progress line and the
// job's time left.
TEST_F(Parts, OnATerminalEachPartHasItsHeadingAndTheJobItsTimeLeft) {
    emu::Printer paced(emu::Options{.speed = B19200, .paced = true});
    paced.enable_readings(reading_options());
    dir.write("QVCOM.ini", "[PORTA]\n[COMX]\n\n[VELOCIDADE]\n[19200]\n");
    dir.write("ports.ini", paced.slave_path() + "\n");
    const std::vector<std::string> arguments{"mf-crz", "1", "12", "--partes", "4"};
    const PartsPlan plan = plan_of(arguments);
    TerminalSession terminal(TRAMELINO_PROGRAM, dir.path(), arguments);
    ASSERT_TRUE(terminal.expect("Parte 1 de 3 (CRZ 0001 a 0004)\n", 20s)) << terminal.screen();
    ASSERT_TRUE(terminal.expect("\rRecebidos: ", 20s)) << terminal.screen();
    ASSERT_TRUE(terminal.expect("Parte 2 de 3 (CRZ 0005 a 0008)\n", 30s)) << terminal.screen();
    ASSERT_TRUE(terminal.expect(" - trabalho: tempo restante estimado ", 30s)) << terminal.screen();
    ASSERT_TRUE(terminal.expect("leituramf.txt ", 30s)) << terminal.screen();
    EXPECT_EQ(terminal.wait_exit(), 0);
    // Every line drawn fits the terminal (80 columns): a wider one would wrap
    // and the carriage return would redraw only its last row.
    const std::string &screen = terminal.screen();
    for (std::size_t from = 0, end; from < screen.size(); from = end + 1) {
        end = screen.find_first_of("\r\n", from);
        if (end == std::string::npos) end = screen.size();
        EXPECT_LT(end - from, 80u) << screen.substr(from, end - from);
    }
    EXPECT_EQ(dir.read("leituramf.txt"), [&] {
        std::string text;
        for (std::size_t k = 0; k < plan.count(); ++k) text += paced.expected_reading(plan.part(k).command);
        return text;
    }());
}

}  // namespace
