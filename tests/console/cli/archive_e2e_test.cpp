// A printer's whole record in one folder, through the real program against
// printers with a history: each reading equal to the same reading taken
// alone, the manifest and `verificar` catching any change, refusals that
// send nothing, a finished archive left alone, two printers at once, and
// runs stopped at random moments by anything a night brings (kill -9,
// Ctrl-C, a silent printer, a pulled line, a full disk) ending as one
// uninterrupted run.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "cli/archive_job.h"
#include "core/audit.h"
#include "cli/command_line.h"
#include "core/parts_folder.h"
#include "long_job_faults.h"
#include "pipe_session.h"
#include "printer_emulator.h"
#include "menu/prompts.h"
#include "temp_dir.h"
#include "terminal_session.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kComxConfig = "[PORTA]\n[COMX]\n\n[VELOCIDADE]\n[9600]\n";
// Across a month's end and the leap day 29/02/2020, in parts of 2 days.
const std::vector<std::string> kArchive{"arquivo", "27/02/2020", "02/03/2020", "--dias-mf", "2", "--dias-mfd", "2"};
const char *const kReadings[] = {"leiturax.txt", "leiturap.txt", "leituramf.txt", "leituramfd.txt"};

emu::ReadingOptions reading_options(const std::string &serial, std::uint64_t seed) {
    emu::ReadingOptions options;
    options.frame_size = 200;
    options.seed = seed;
    options.history_days = 40;
    options.serial = serial;
    return options;
}

std::unique_ptr<emu::Printer> printer_with(const std::string &serial, std::uint64_t seed) {
    auto made = std::make_unique<emu::Printer>();
    made->enable_readings(reading_options(serial, seed));
    return made;
}

// The job of `words` as the program plans it.
Job job_of(const std::vector<std::string> &words) {
    const Job job = parse_command_line(words, QV_Getdataatual);
    EXPECT_EQ(job.kind, Job::Kind::reading) << job.error;
    return job;
}

// The commands of the archive's four steps, in order, each with the file
// its text ends in: the ordinary jobs' own commands.
std::vector<std::pair<std::string, std::string>> archive_commands() {
    std::vector<std::pair<std::string, std::string>> commands;
    commands.emplace_back(job_of({"leitura-x"}).command, "leiturax.txt");
    commands.emplace_back(job_of({"leitura-parametros"}).command, "leiturap.txt");
    for (const char *kind : {"mf-data", "mfd-data"}) {
        const Job job = job_of({kind, "27/02/2020", "02/03/2020", "--partes", "2"});
        for (std::size_t k = 0; k < job.parts->count(); ++k)
            commands.emplace_back(job.parts->part(k).command,
                                  parts_folder_name(std::string(kind) == "mf-data" ? "leituramf.txt" : "leituramfd.txt") +
                                      "/" + job.parts->part(k).file_name);
    }
    return commands;
}

// Each reading as the printer gives it alone (a reading in parts: its
// parts' readings one after another, as a parts job stitches them).
std::map<std::string, std::string> expected_readings(const emu::Printer &printer) {
    std::map<std::string, std::string> texts;
    for (const auto &[command, file] : archive_commands()) {
        const std::string reading = file.find(".partes/") == std::string::npos
                                        ? file
                                        : file.substr(0, file.find(".partes/")) + ".txt";
        texts[reading] += printer.expected_reading(command);
    }
    return texts;
}

class Archive : public testing::Test {
protected:
    Archive() : printer(printer_with("BE091010100011223344", 23)) {
        dir.write("QVCOM.ini", kComxConfig);
        dir.write("ports.ini", printer->slave_path() + "\n");
    }
    int run(const std::vector<std::string> &arguments) {
        session = std::make_unique<PipeSession>(TRAMELINO_PROGRAM, arguments, dir.path());
        return session->wait_exit(60s);
    }
    // --strict: a manifest line made unreadable fails too, as verificar fails it.
    bool sha256sum_checks(const fs::path &folder) const {
        return std::system(("cd '" + folder.string() + "' && sha256sum --quiet --strict -c SHA256SUMS >/dev/null 2>&1").c_str()) == 0;
    }
    // Every file under a folder with its content.
    static std::map<std::string, std::string> tree(const fs::path &root) {
        std::map<std::string, std::string> files;
        for (const auto &entry : fs::recursive_directory_iterator(root))
            files[fs::relative(entry.path(), root).string()] = entry.is_regular_file() ? file_text(entry.path()) : "<folder>";
        return files;
    }
    void expect_exact(const std::string &folder, const emu::Printer &from) const {
        for (const auto &[file, text] : expected_readings(from))
            EXPECT_TRUE(dir.read(folder + "/" + file) == text) << folder << "/" << file << " differs";
    }
    // The newest parts folder of that name kept in arquivo/historico/.
    fs::path kept_parts(const std::string &folder) const {
        std::vector<fs::path> kept;
        for (const auto &entry : fs::directory_iterator(dir.path() / "arquivo" / kHistoryDirectory))
            if (entry.path().filename().string().ends_with(folder)) kept.push_back(entry.path());
        std::sort(kept.begin(), kept.end());
        EXPECT_FALSE(kept.empty()) << folder;
        return kept.empty() ? fs::path() : kept.back();
    }
    // The commands of the steps and parts committed in arquivo/ now: a run
    // started now must not ask for any of them.
    std::set<std::string> committed_now() const {
        std::set<std::string> committed;
        for (const auto &[command, file] : archive_commands()) {
            const std::string path = "arquivo/" + file;
            const bool part = file.find(".partes/") != std::string::npos;
            const std::string sums = dir.read(fs::path(path).parent_path().string() + "/SHA256SUMS");
            if (part ? sums.find("  " + fs::path(file).filename().string() + "\n") != std::string::npos
                     : dir.exists(path + ".sha256"))
                committed.insert(command);
        }
        return committed;
    }

    TempDir dir;
    std::unique_ptr<emu::Printer> printer;
    std::unique_ptr<PipeSession> session;
};

// The whole archive: each step's commands once, in order; each reading equal
// to the same reading taken alone; the folder's files as the command names
// them, checked by sha256sum and by verificar; the run's lines on standard
// error, the folder and the readings' bytes on standard output. Run again,
// it sends nothing and changes nothing.
TEST_F(Archive, HoldsEachReadingAsTakenAloneAndProvesIt) {
    ASSERT_EQ(run(kArchive), 0) << session->err();
    std::vector<std::string> sent;
    for (const auto &[command, file] : archive_commands()) sent.push_back(command);
    EXPECT_EQ(printer->commands(), sent);
    expect_exact("arquivo", *printer);
    std::size_t total = 0;
    for (const char *reading : kReadings) {
        const std::string text = dir.read(std::string("arquivo/") + reading);
        total += text.size();
        EXPECT_TRUE(dir.exists(std::string("arquivo/") + reading + ".sha256")) << reading;
        EXPECT_NE(dir.read("arquivo/leituras.log").find(std::string("arquivo=\"") + reading + "\""), std::string::npos);
    }
    EXPECT_EQ(session->out(), "arquivo " + std::to_string(total) + "\n");
    for (const char *line : {"Etapa 1 de 4 (leitura X): arquivo/leiturax.txt", "Etapa 4 de 4 (Fita Detalhe por datas)",
                             "Parte 3 de 3 (02/03/2020 a 02/03/2020)"})
        EXPECT_NE(session->err().find(line), std::string::npos) << line << "\n" << session->err();
    const std::string summary = dir.read("arquivo/RESUMO.txt");
    for (const char *fact : {"BE091010100011223344", "27/02/2020 a 02/03/2020", "Tramelino verificar arquivo",
                             "sha256sum -c SHA256SUMS"})
        EXPECT_NE(summary.find(fact), std::string::npos) << fact << "\n" << summary;
    EXPECT_TRUE(sha256sum_checks(dir.path() / "arquivo"));
    // The manifest names every file of the folder but itself.
    std::set<std::string> listed;
    for (const auto &[name, text] : tree(dir.path() / "arquivo"))
        if (text != "<folder>" && name != kArchiveManifest) listed.insert(name);
    const std::string manifest = dir.read("arquivo/SHA256SUMS");
    for (const std::string &name : listed) EXPECT_NE(manifest.find("  " + name + "\n"), std::string::npos) << name;

    EXPECT_EQ(run({"verificar", "arquivo"}), 0) << session->out() << session->err();
    EXPECT_NE(session->out().find("Arquivo integro: arquivo"), std::string::npos) << session->out();

    const auto before = tree(dir.path() / "arquivo");
    printer->clear_records();
    EXPECT_EQ(run(kArchive), 0) << session->err();
    EXPECT_TRUE(printer->commands().empty());
    EXPECT_NE(session->err().find("ja esta completo"), std::string::npos) << session->err();
    EXPECT_EQ(session->out(), "arquivo " + std::to_string(total) + "\n");
    EXPECT_EQ(tree(dir.path() / "arquivo"), before);
}

// verificar over a finished archive with one change each: a flipped byte in
// each kind of file, a missing part. Each is caught (status 1, the file
// named), and sha256sum -c agrees.
TEST_F(Archive, VerifyCatchesAnyChange) {
    ASSERT_EQ(run(kArchive), 0) << session->err();
    const fs::path made = dir.path() / "arquivo";
    std::string mfd_part, mf_sums;
    for (const auto &[name, text] : tree(made)) {
        if (name.find("leituramfd.partes/2020") != std::string::npos && mfd_part.empty()) mfd_part = name;
        if (name.find("leituramf.partes/SHA256SUMS") != std::string::npos) mf_sums = name;
    }
    ASSERT_FALSE(mfd_part.empty());
    const struct {
        const char *what;
        std::string file;
        bool remove;
    } cases[] = {
        {"a reading", "leituramf.txt", false},
        {"a checksum file", "leiturax.txt.sha256", false},
        {"a part", mfd_part, false},
        {"a parts folder's list", mf_sums, false},
        {"the trail", "leituras.log", false},
        {"the summary", "RESUMO.txt", false},
        {"the job", "trabalho/TRABALHO", false},
        {"the manifest", "SHA256SUMS", false},
        {"a missing part", mfd_part, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path copy = dir.path() / "copia";
        fs::remove_all(copy);
        fs::copy(made, copy, fs::copy_options::recursive);
        if (c.remove) {
            fs::remove(copy / c.file);
        } else {
            std::fstream file(copy / c.file, std::ios::in | std::ios::out | std::ios::binary);
            file.seekg(10);
            const char byte = static_cast<char>(file.get());
            file.seekp(10);
            file.put(static_cast<char>(byte ^ 0x01));
        }
        EXPECT_EQ(run({"verificar", "copia"}), 1) << session->out();
        EXPECT_NE(session->out().find("FALHA"), std::string::npos) << session->out();
        const std::string verdict = session->out().substr(session->out().find("Arquivo com falhas"));
        EXPECT_NE(verdict.find(c.file == "SHA256SUMS" ? "" : c.file), std::string::npos) << verdict;
        EXPECT_FALSE(sha256sum_checks(copy));
    }
}

// Refused before anything is sent: bad arguments (status 2, no folder),
// other arguments over an unfinished archive (2, naming the folder and its
// job), a second run while one works the archive (3, "em uso"), and
// verificar without an archive (2).
TEST_F(Archive, RefusalsSendNothing) {
    const std::vector<std::vector<std::string>> bad{
        {"arquivo"},
        {"arquivo", "31/02/2020"},
        {"arquivo", "02/03/2020", "27/02/2020"},
        {"arquivo", "0"},
        {"arquivo", "27/02/2020", "--dias-mf", "0"},
        {"arquivo", "27/02/2020", "--dias-mfd", "x"},
        {"arquivo", "27/02/2020", "--pasta", "a", "--pasta", "b"},
        {"arquivo", "27/02/2020", "--porta", "COM9"},
        {"arquivo", "27/02/2020", "--velocidade", "1200"},
        {"arquivo", "27/02/2020", "--partes", "3"},
        {"arquivo", "27/02/2020", "01/03/2020", "02/03/2020"},
        {"arquivo", "01/01/1980", "02/03/2020"},
        {"verificar"},
        {"verificar", "a", "b"},
        {"verificar", "."},
    };
    for (const auto &arguments : bad) {
        SCOPED_TRACE(arguments.size() > 1 ? arguments[0] + " " + arguments[1] : arguments[0]);
        EXPECT_EQ(run(arguments), 2) << session->err();
        EXPECT_EQ(session->out(), "");
        EXPECT_FALSE(dir.exists("arquivo"));
    }
    EXPECT_TRUE(printer->commands().empty());

    // Unfinished: a whole archive whose manifest is gone.
    ASSERT_EQ(run(kArchive), 0) << session->err();
    fs::remove(dir.path() / "arquivo" / kArchiveManifest);
    printer->clear_records();
    std::vector<std::string> other = kArchive;
    other[2] = "03/03/2020";
    EXPECT_EQ(run(other), 2) << session->err();
    EXPECT_NE(session->err().find("arquivo/"), std::string::npos) << session->err();
    EXPECT_NE(session->err().find("arquivo 27/02/2020 02/03/2020 --dias-mf 2 --dias-mfd 2"), std::string::npos)
        << session->err();

    // A run under way holds the archive.
    {
        const posix_io::UniqueFd held(::open((dir.path() / "arquivo" / kArchiveJobFolder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(run(kArchive), 3) << session->err();
        EXPECT_NE(session->err().find("em uso"), std::string::npos) << session->err();
    }
    EXPECT_TRUE(printer->commands().empty());
    EXPECT_FALSE(dir.exists("arquivo/SHA256SUMS"));

    // The same command finishes it from what is committed: nothing is asked again.
    EXPECT_EQ(run(kArchive), 0) << session->err();
    EXPECT_TRUE(printer->commands().empty());
    EXPECT_EQ(run({"verificar", "arquivo"}), 0) << session->out();
}

// Two runs started at the same instant on a folder that is not there yet,
// each on its own printer, both released by one write on a pipe: exactly
// one takes the archive; the other exits 3 ("em uso") having sent nothing
// and printed no result. Rounds, for the instant falls differently each
// time.
TEST_F(Archive, TwoRunsStartedTogetherOnANewFolderOneProceeds) {
    const auto second = printer_with("BE091010100011223344", 23);
    const fs::path gate = dir.path() / "largada";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    // Held open both ways here, so neither run blocks opening it and a
    // single write releases both.
    const posix_io::UniqueFd release(::open(gate.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(release.valid());
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string folder = "novo" + std::to_string(round);
        printer->clear_records();
        second->clear_records();
        std::vector<std::unique_ptr<PipeSession>> runs;
        for (const emu::Printer *on : {printer.get(), second.get()}) {
            std::vector<std::string> words{"-c", "read _ < \"$0\"; exec \"$@\"", gate.string(), TRAMELINO_PROGRAM};
            words.insert(words.end(), kArchive.begin(), kArchive.end());
            words.insert(words.end(), {"--pasta", folder, "--porta", on->slave_path()});
            runs.push_back(std::make_unique<PipeSession>("/bin/sh", words, dir.path()));
        }
        std::this_thread::sleep_for(20ms);  // both waiting at the gate
        ASSERT_EQ(::write(release.get(), "1\n2\n", 4), 4);
        const int statuses[] = {runs[0]->wait_exit(60s), runs[1]->wait_exit(60s)};
        const int won = statuses[0] == 0 ? 0 : 1;
        const int lost = 1 - won;
        ASSERT_EQ(statuses[won], 0) << runs[won]->err();
        EXPECT_EQ(statuses[lost], 3) << runs[lost]->err();
        EXPECT_NE(runs[lost]->err().find("em uso"), std::string::npos) << runs[lost]->err();
        EXPECT_EQ(runs[lost]->out(), "");
        EXPECT_TRUE((lost == 0 ? *printer : *second).raw_from_host().empty());
        expect_exact(folder, lost == 0 ? *second : *printer);
        EXPECT_EQ(run({"verificar", folder}), 0) << session->out();
    }
}

// A committed reading changed since: set aside (never deleted) and asked
// again, alone; and a step's printer is the archive's: another printer's
// reading is never committed.
TEST_F(Archive, DamagedStepIsSetAsideAndAnotherPrinterRefused) {
    ASSERT_EQ(run(kArchive), 0) << session->err();
    fs::remove(dir.path() / "arquivo" / kArchiveManifest);
    std::string damaged = dir.read("arquivo/leiturap.txt");
    damaged[20] ^= 0x01;
    dir.write("arquivo/leiturap.txt", damaged);
    printer->clear_records();
    ASSERT_EQ(run(kArchive), 0) << session->err();
    EXPECT_EQ(printer->commands(), std::vector<std::string>{job_of({"leitura-parametros"}).command});
    EXPECT_EQ(dir.read("arquivo/leiturap_danificado.txt"), damaged);
    expect_exact("arquivo", *printer);
    EXPECT_EQ(run({"verificar", "arquivo"}), 0) << session->out();

    // The detail tape to take again (its parts gone too), from another printer.
    fs::remove(dir.path() / "arquivo" / kArchiveManifest);
    fs::remove(dir.path() / "arquivo" / "leituramfd.txt");
    fs::remove(dir.path() / "arquivo" / "leituramfd.txt.sha256");
    fs::remove_all(kept_parts("leituramfd.partes"));
    const auto other = printer_with("CC000000000000000099", 23);
    std::vector<std::string> line = kArchive;
    line.insert(line.end(), {"--porta", other->slave_path()});
    EXPECT_EQ(run(line), 1) << session->err();
    EXPECT_NE(session->err().find("CC000000000000000099"), std::string::npos) << session->err();
    EXPECT_FALSE(dir.exists("arquivo/leituramfd.txt"));
    EXPECT_FALSE(dir.exists("arquivo/SHA256SUMS"));
    EXPECT_EQ(other->commands().size(), 1u);
}

// A stitched reading found damaged is set aside and stitched again from
// its parts kept in historico/, checked first: only a part that no longer
// matches its line is asked for again. A reading deleted by hand comes
// back the same way.
TEST_F(Archive, ADamagedStitchedReadingIsStitchedAgainFromItsKeptParts) {
    ASSERT_EQ(run(kArchive), 0) << session->err();
    fs::remove(dir.path() / "arquivo" / kArchiveManifest);
    std::string damaged = dir.read("arquivo/leituramfd.txt");
    damaged[30] ^= 0x01;
    dir.write("arquivo/leituramfd.txt", damaged);
    const auto [command, file] = archive_commands().back();  // the tape's last part
    const fs::path part = kept_parts("leituramfd.partes") / fs::path(file).filename();
    std::string damaged_part = file_text(part);
    damaged_part[5] ^= 0x01;
    dir.write(part.string(), damaged_part);
    printer->clear_records();
    ASSERT_EQ(run(kArchive), 0) << session->err();
    EXPECT_EQ(printer->commands(), std::vector<std::string>{command});
    EXPECT_EQ(dir.read("arquivo/leituramfd_danificado.txt"), damaged);
    EXPECT_NE(session->err().find("arquivo/leituramfd.txt sera costurado de novo com as partes guardadas em arquivo/historico/"),
              std::string::npos)
        << session->err();
    expect_exact("arquivo", *printer);
    EXPECT_EQ(run({"verificar", "arquivo"}), 0) << session->out();

    fs::remove(dir.path() / "arquivo" / kArchiveManifest);
    fs::remove(dir.path() / "arquivo" / "leituramf.txt");
    printer->clear_records();
    ASSERT_EQ(run(kArchive), 0) << session->err();
    EXPECT_TRUE(printer->commands().empty());
    expect_exact("arquivo", *printer);
    EXPECT_EQ(run({"verificar", "arquivo"}), 0) << session->out();
}

// A job record (trabalho/TRABALHO) damaged in any way that reading it would
// take for another plan or another printer: the run names the file and
// what to do, exits 2 as a parts job's damaged record does, and sends and
// changes nothing. Set aside as the message says, the same command then
// finishes from what is committed without asking anything again; over a
// finished archive it points to verificar.
TEST_F(Archive, DamagedJobRecordIsNamedAndNothingSentOrChanged) {
    ASSERT_EQ(run(kArchive), 0) << session->err();
    const std::string record_file = std::string("arquivo/") + kArchiveJobFolder + "/" + kPartsJob;
    const std::string sound = dir.read(record_file);
    const auto replaced = [&](const std::string &from, const std::string &to) {
        std::string text = sound;
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from << " in " << sound;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    const struct {
        const char *what;
        std::string text;
    } cases[] = {
        {"another first date in the job", replaced("arquivo 27/02/2020", "arquivo 26/02/2020")},
        {"another day count in the typed words", [&] {
             std::string text = sound;
             const std::size_t at = text.find("--dias-mf 2", text.find('\n'));
             return at == std::string::npos ? std::string() : text.replace(at, 11, "--dias-mf 3");
         }()},
        {"a garbled printer line", replaced("ECF fab=BE09", "ECF fab=B\x01" "09")},
        {"cut short", sound.substr(0, sound.size() - 5)},
        {"empty", ""},
        {"garbage", "\x7f" "ELF\x02\x01\x01\n\n\n\n"},
    };
    fs::remove(dir.path() / "arquivo" / kArchiveManifest);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        dir.write(record_file, c.text);
        const auto before = tree(dir.path() / "arquivo");
        printer->clear_records();
        EXPECT_EQ(run(kArchive), 2) << session->err();
        EXPECT_NE(session->err().find(record_file + " esta danificado"), std::string::npos) << session->err();
        EXPECT_NE(session->err().find("TRABALHO.danificado"), std::string::npos) << session->err();
        EXPECT_EQ(session->out(), "");
        EXPECT_TRUE(printer->raw_from_host().empty());
        EXPECT_EQ(tree(dir.path() / "arquivo"), before);
    }
    // Set aside as told: the archive finishes from what it holds.
    fs::rename(dir.path() / record_file, dir.path() / (record_file + ".danificado"));
    printer->clear_records();
    EXPECT_EQ(run(kArchive), 0) << session->err();
    EXPECT_TRUE(printer->commands().empty());
    expect_exact("arquivo", *printer);
    EXPECT_EQ(run({"verificar", "arquivo"}), 0) << session->out();

    // Finished: left as it is, verificar named.
    dir.write(record_file, replaced("arquivo 27/02/2020", "arquivo 26/02/2020"));
    const auto finished = tree(dir.path() / "arquivo");
    EXPECT_EQ(run(kArchive), 2) << session->err();
    EXPECT_NE(session->err().find("Tramelino verificar arquivo"), std::string::npos) << session->err();
    EXPECT_TRUE(printer->raw_from_host().empty());
    EXPECT_EQ(tree(dir.path() / "arquivo"), finished);
}

// Inside an archive a parts step's messages name its files from where the
// command ran, the archive's folder as typed first: the part committed by
// a run killed in the step, and, when that part is found damaged by the
// next run (killed at the same part), the name it is set aside under. Each
// named file is there.
TEST_F(Archive, PartsStepMessagesNameFilesFromWhereTheCommandRan) {
    emu::Printer on(emu::Options{});
    on.enable_readings(resending_for_a_while(reading_options("BE091010100011223344", 23)));
    std::vector<std::string> line = kArchive;
    line.insert(line.end(), {"--pasta", "loja/ecf 1", "--porta", on.slave_path()});
    ASSERT_EQ(::mkdir((dir.path() / "loja").c_str(), 0777), 0);
    const Job tape = job_of({"mfd-data", "27/02/2020", "02/03/2020", "--partes", "2"});
    const std::string second_part = tape.parts->part(1).command;
    std::atomic<PipeSession *> running{nullptr};
    on.set_on_command([&](const std::string &command) {
        if (command == second_part && running.load()) running.load()->send_signal(SIGKILL);
    });
    {
        PipeSession killed(TRAMELINO_PROGRAM, line, dir.path());
        running = &killed;
        killed.wait_exit(60s);
        running = nullptr;
        const std::string committed = "loja/ecf 1/leituramfd.partes/" + tape.parts->part(0).file_name;
        EXPECT_NE(killed.err().find("Parte 1 de 3 (27/02/2020 a 28/02/2020): " + committed + " "), std::string::npos)
            << killed.err();
        ASSERT_TRUE(dir.exists(committed));
        std::string damaged = dir.read(committed);
        damaged[10] ^= 0x01;
        dir.write(committed, damaged);
    }
    // Killed again at the same part, so the folder is still where the
    // messages say.
    std::string err;
    {
        PipeSession resumed(TRAMELINO_PROGRAM, line, dir.path());
        running = &resumed;
        resumed.wait_exit(60s);
        running = nullptr;
        err = resumed.err();
    }
    on.set_on_command({});
    const std::string told = "guardada a parte e pedida de novo: ";
    const std::size_t at = err.find(told);
    ASSERT_NE(at, std::string::npos) << err;
    // "<part> -> <the name it took>"
    const std::string moved = err.substr(at + told.size(), err.find('\n', at) - at - told.size());
    const std::size_t arrow = moved.find(" -> ");
    ASSERT_NE(arrow, std::string::npos) << moved;
    EXPECT_EQ(moved.substr(0, arrow), "loja/ecf 1/leituramfd.partes/" + tape.parts->part(0).file_name);
    const std::string aside = moved.substr(arrow + 4);
    EXPECT_TRUE(aside.starts_with("loja/ecf 1/leituramfd.partes/")) << aside;
    EXPECT_TRUE(dir.exists(aside)) << aside;
    // Each part's line names its file under the archive's folder.
    std::istringstream lines(err);
    for (std::string said; std::getline(lines, said);) {
        if (!said.starts_with("Parte ")) continue;
        EXPECT_NE(said.find("): loja/ecf 1/leituramfd.partes/"), std::string::npos) << said;
    }
    ASSERT_EQ(run(line), 0) << session->err();
    expect_exact("loja/ecf 1", on);
}

// On a terminal: each step's heading, the parts' headings and progress
// lines with the whole archive's time left, and where the archive is.
TEST_F(Archive, OnATerminalEachStepHasItsHeadingAndTheArchiveItsTimeLeft) {
    emu::Printer paced(emu::Options{.speed = B115200, .paced = true});
    paced.enable_readings(reading_options("BE091010100011223344", 23));
    std::vector<std::string> line = kArchive;
    line.insert(line.end(), {"--porta", paced.slave_path(), "--velocidade", "115200"});
    TerminalSession terminal(TRAMELINO_PROGRAM, dir.path(), line);
    for (const char *shown : {"Etapa 1 de 4 (leitura X)\n", "Etapa 2 de 4 (leitura de parametros)\n",
                              " - arquivo: tempo restante estimado ", "Etapa 3 de 4 (Memoria Fiscal completa por datas)\n",
                              "Parte 1 de 3 (27/02/2020 a 28/02/2020)\n", "Etapa 4 de 4 (Fita Detalhe por datas)\n",
                              "Arquivo completo em arquivo/"})
        ASSERT_TRUE(terminal.expect(shown, 30s)) << shown << "\n" << terminal.screen();
    EXPECT_EQ(terminal.wait_exit(), 0);
    expect_exact("arquivo", paced);
}

// The core's warnings name their files inside the archive's folder, so the
// folder, as typed, comes first: here no line of the trail can be written
// (its file's name is taken by a folder). The readings still count, and
// verificar, finding no line for them, says so.
TEST_F(Archive, WarningsNameTheArchiveFolderFirst) {
    fs::create_directories(dir.path() / "loja/ecf 1" / kCaptureLog);
    std::vector<std::string> line = kArchive;
    line.insert(line.end(), {"--pasta", "loja/ecf 1"});
    ASSERT_EQ(run(line), 0) << session->err();
    EXPECT_NE(session->err().find("Tramelino: aviso: na pasta loja/ecf 1/: a linha de " + std::string(kCaptureLog) +
                                  " nao foi gravada: "),
              std::string::npos)
        << session->err();
    expect_exact("loja/ecf 1", *printer);
    EXPECT_EQ(run({"verificar", "loja/ecf 1"}), 1) << session->out();
    EXPECT_NE(session->out().find(kCaptureLog), std::string::npos) << session->out();
}

// A technician with a USB hub: two printers archived on two ports at once,
// each archive exactly its own printer's.
TEST_F(Archive, TwoPrintersOnTwoPortsAtOnce) {
    const auto second = printer_with("BB2222222222222222", 77);
    std::vector<std::string> a = kArchive, b = kArchive;
    a.insert(a.end(), {"--pasta", "ecf1", "--porta", printer->slave_path()});
    b.insert(b.end(), {"--porta", second->slave_path(), "--pasta=ecf2"});
    PipeSession first(TRAMELINO_PROGRAM, a, dir.path());
    PipeSession other(TRAMELINO_PROGRAM, b, dir.path());
    ASSERT_EQ(first.wait_exit(60s), 0) << first.err();
    ASSERT_EQ(other.wait_exit(60s), 0) << other.err();
    expect_exact("ecf1", *printer);
    expect_exact("ecf2", *second);
    EXPECT_NE(dir.read("ecf2/RESUMO.txt").find("BB2222222222222222"), std::string::npos);
    for (const char *folder : {"ecf1", "ecf2"}) {
        EXPECT_TRUE(sha256sum_checks(dir.path() / folder)) << folder;
        EXPECT_EQ(run({"verificar", folder}), 0) << session->out();
    }
}

// Stopped at random moments (kill -9 or Ctrl-C) and resumed each time: the
// four readings end equal, byte for byte, to an uninterrupted archive's,
// no step or part committed before a run is asked for in it, and verificar
// passes. A few seeded rounds here; the seed is in the failure message.
TEST_F(Archive, StoppedAtRandomMomentsEndsAsOneUninterruptedRun) {
    const std::uint32_t seed = static_cast<std::uint32_t>(std::random_device{}());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::cout << "seed " << seed << std::endl;  // also there when the run times out
    std::mt19937 random(seed);
    emu::Printer paced(emu::Options{.speed = B115200, .paced = true});
    paced.enable_readings(resending_for_a_while(reading_options("BE091010100011223344", 23)));
    std::vector<std::string> line = kArchive;
    line.insert(line.end(), {"--porta", paced.slave_path(), "--velocidade", "115200"});
    int status = -1;
    for (int round = 0; round < 12 && status != 0; ++round) {
        const std::set<std::string> committed = committed_now();
        paced.clear_records();
        PipeSession run_now(TRAMELINO_PROGRAM, line, dir.path());
        if (round < 4) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 900)(random)));
            run_now.send_signal(random() % 2 ? SIGKILL : SIGINT);
        }
        status = run_now.wait_exit(60s);
        std::cout << "round " << round << ": " << status << "\n" << run_now.raw_err() << std::flush;
        for (const std::string &command : paced.commands())
            EXPECT_EQ(committed.count(command), 0u) << "asked again after it was committed: " << command;
    }
    ASSERT_EQ(status, 0);
    expect_exact("arquivo", paced);
    EXPECT_EQ(run({"verificar", "arquivo"}), 0) << session->out();
    EXPECT_TRUE(sha256sum_checks(dir.path() / "arquivo"));
}

// The night's every kind of stop, in an order the seed draws, each at a
// random moment: kill -9, Ctrl-C, a printer that stops answering, the
// line pulled (the adapter plugged in again on another port name) and a
// full disk. Resumed each time, the archive ends with the four readings
// equal, byte for byte, to an uninterrupted archive's, no step or part
// committed before a run asked for in it, and verificar passing.
class ArchiveFaultRun : public Archive, public testing::WithParamInterface<std::uint32_t> {
protected:
    // Printers paced at 38400 bit/s (the archive lasts a few seconds, so
    // the stops land in its work), in small frames.
    static emu::ReadingOptions fault_run_readings() {
        emu::ReadingOptions options = reading_options("BE091010100011223344", 23);
        options.frame_size = 64;
        return resending_for_a_while(options);
    }
    // A file size limit, in 512-byte blocks, that every part and single
    // reading fits and the largest stitched reading does not: that stitch
    // fails as on a full disk.
    std::size_t disk_full_blocks(const emu::Printer &from) const {
        std::size_t largest = 0, largest_other = 0;
        for (const auto &[file, text] : expected_readings(from)) {
            largest_other = std::max(largest_other, std::min(largest, text.size()));
            largest = std::max(largest, text.size());
        }
        for (const auto &[command, file] : archive_commands())
            largest_other = std::max(largest_other, from.expected_reading(command).size());
        EXPECT_LT(largest_other + 1024, largest) << "no limit stops only the largest stitch";
        return (largest_other + largest) / 2 / 512;
    }

    RunPrinters printers{emu::Options{.speed = B38400, .paced = true}, fault_run_readings()};
};

TEST_P(ArchiveFaultRun, StoppedByAnythingAnyNumberOfTimesEndsAsOneUninterruptedRun) {
    std::mt19937 random(GetParam());
    const auto draw = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
    // Each kind of stop once and two more kills or Ctrl-Cs, in the seed's
    // order; then a full disk for the run that would have gone to its end
    // (its largest stitch fails).
    std::vector<Stop> stops{Stop::kill9, Stop::interrupt, Stop::no_answer, Stop::line_drop};
    for (int more = 0; more < 2; ++more) stops.push_back(draw(0, 1) ? Stop::kill9 : Stop::interrupt);
    std::shuffle(stops.begin(), stops.end(), random);
    stops.push_back(Stop::disk_full);
    emu::Printer *printer = &printers.plug_in();
    const std::size_t blocks = disk_full_blocks(*printer);
    bool plugged_in_again = false;
    int status = -1;
    std::string story;
    for (std::size_t round = 0; round < stops.size() + 4 && status != 0; ++round) {
        const Stop stop = round < stops.size() ? stops[round] : Stop::none;
        const auto delay = std::chrono::milliseconds(draw(20, 900));
        story += std::string(" ") + name_of(stop) + "@" + std::to_string(delay.count()) + "ms";
        SCOPED_TRACE("seed " + std::to_string(GetParam()) + ":" + story);
        const std::set<std::string> committed = committed_now();
        printers.clear_records();

        std::vector<std::string> line = kArchive;
        line.insert(line.end(), {"--porta", printer->slave_path(), "--velocidade", "38400"});
        if (stop == Stop::disk_full) line = on_a_full_disk(blocks, TRAMELINO_PROGRAM, line);
        if (stop == Stop::no_answer) printer->set_default_answer(emu::Answer::Silent);
        PipeSession run_now(stop == Stop::disk_full ? "/bin/sh" : TRAMELINO_PROGRAM, line, dir.path());
        if (plugged_in_again) end_the_dropped_reading(run_now, *printer);
        plugged_in_again = false;
        stop_run(stop, run_now, *printer, delay, 0);  // its records cleared for this run
        status = run_now.wait_exit(90s);
        story += "=" + std::to_string(status);
        ASSERT_NE(status, -1) << "the run did not end";
        if (stop == Stop::no_answer) printer->set_default_answer(emu::Answer::Ack);
        if (stop == Stop::line_drop) {
            printer = &printers.plug_in();
            plugged_in_again = true;
        }
        for (const std::string &command : printers.commands())
            EXPECT_EQ(committed.count(command), 0u) << "asked again after it was committed: " << command;
        // A full disk is a file error, said as one; never a reading half kept.
        if (stop == Stop::disk_full && status != 0) {
            EXPECT_EQ(status, 4) << run_now.err();
        }
    }
    ASSERT_EQ(status, 0) << story;
    expect_exact("arquivo", *printer);
    EXPECT_EQ(run({"verificar", "arquivo"}), 0) << session->out();
    EXPECT_TRUE(sha256sum_checks(dir.path() / "arquivo"));
    std::cout << "seed " << GetParam() << ":" << story << "\n";
}

// Two seeds in the suite (about half a minute each); more were run by hand.
INSTANTIATE_TEST_SUITE_P(Seeds, ArchiveFaultRun, testing::Values(23001u, 23002u));

}  // namespace
