// The command line's face in-process, with the real library on the
// emulator's line and short limits: the ends that take the program its real
// limits (10 s, 2 min) come out with exit status 1 and their reasons.
#include "cli/cli.h"

#include <gtest/gtest.h>

#include "core/audit.h"
#include "local_date.h"
#include "ostrine.h"
#include "memory_stream.h"
#include "printer_emulator.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

class JobRunner : public testing::Test {
protected:
    JobRunner() {
        qvcom_seam::set_answer_window(100ms);
        dir.write("QVCOM.ini", "[PORTA]\n[COMX]\n\n[VELOCIDADE]\n[9600]\n");
        dir.write("ports.ini", printer.slave_path() + "\n");
        // Capture limits much shorter than the program's real ones, so a silent printer ends a run
        // in well under a second.
        limits.cycle = 20ms;
        limits.silence_unacknowledged = 200ms;
        limits.silence_after_ack = 300ms;
        limits.before_report = 0ms;
    }
    // Zero gives the library its real answer window back for whatever runs next.
    ~JobRunner() override { qvcom_seam::set_answer_window(0ms); }
    // Runs the job with standard output and error captured in memory.
    int run(const std::vector<std::string> &arguments) {
        return run_job(arguments, {out.get(), err.get()}, limits);
    }

    TempDir dir;
    emu::Printer printer;
    CaptureLimits limits;
    MemoryStream out;
    MemoryStream err;
};

// NAK to every attempt ends the reading at once with bytes=0 and no partial file; ACK followed by
// silence from the third frame onwards leaves a partial file. In every case the exit status is 1,
// standard output stays empty, and an earlier leiturap.txt is left exactly as it was.
TEST_F(JobRunner, CaptureThatDoesNotCompleteExitsWithOneAndSaysWhy) {
    struct Case {
        const char *what;
        emu::Answer answer;
        bool printer_goes_silent;
        bool earlier_reading;  // leiturap.txt exists before the run
        std::string reason;
        std::string outcome;
    } const cases[] = {
        // A refusal ends at once: no silence waited, no partial file to speak of.
        {"refused three times", emu::Answer::Nak, false, true,
         "Tramelino: o ECF recusou o comando (respondeu NAK as tres tentativas); nada foi lido.\n"
         "O arquivo leiturap.txt nao foi alterado.\n",
         "resultado=recusado bytes=0"},
        {"refused, no earlier reading", emu::Answer::Nak, false, false,
         "Tramelino: o ECF recusou o comando (respondeu NAK as tres tentativas); nada foi lido.\n",
         "resultado=recusado bytes=0"},
        // The port and the speed are named.
        {"silent after a few frames", emu::Answer::Ack, true, true,
         "Tramelino: leitura interrompida: o ECF nao enviou nada em 1 segundos em COMX (" + printer.slave_path() +
             ") a 9600 bit/s.\nO texto recebido (",
         "resultado=silencio bytes="},
        {"silent, no earlier reading", emu::Answer::Ack, true, false,
         "Tramelino: leitura interrompida: o ECF nao enviou nada em 1 segundos em COMX (" + printer.slave_path() +
             ") a 9600 bit/s.\nO texto recebido (",
         "resultado=silencio bytes="},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh directory per case, so one case's leiturap.txt or leiturap_parcial.txt cannot be
        // seen by the next.
        TempDir each;
        each.write("QVCOM.ini", "[PORTA]\n[COMX]\n\n[VELOCIDADE]\n[9600]\n");
        each.write("ports.ini", printer.slave_path() + "\n");
        if (c.earlier_reading) each.write("leiturap.txt", "previous reading\n");
        printer.set_default_answer(c.answer);
        emu::ReadingOptions reading;
        reading.frame_size = 200;
        if (c.printer_goes_silent) {
            // With 200-byte frames, the printer stops sending for good at the third frame, so some
            // text arrives before the silence.
            reading.faults.silence_at_frame = 3;
            reading.faults.silence_for = emu::kForever;
        }
        printer.enable_readings(reading);
        MemoryStream job_out, job_err;
        // leitura-parametros sends *19|TXT|CPWIN and writes leiturap.txt.
        EXPECT_EQ(run_job({"leitura-parametros"}, {job_out.get(), job_err.get()}, limits), 1);
        EXPECT_EQ(job_out.text(), "");
        const std::string said = without_time_stamps(job_err.text());
        EXPECT_EQ(said.substr(0, c.reason.size()), c.reason) << said;
        EXPECT_EQ(each.exists("leiturap.txt"), c.earlier_reading);
        if (c.earlier_reading) {
            EXPECT_EQ(each.read("leiturap.txt"), "previous reading\n");
        }
        const std::string partial = each.read("leiturap_parcial.txt");
        EXPECT_EQ(each.exists("leiturap_parcial.txt"), c.printer_goes_silent);
        EXPECT_EQ(partial.empty(), !c.printer_goes_silent);
        // The partial text must be an exact beginning of the reading the printer would have sent;
        // for the refused cases the empty text passes trivially.
        EXPECT_EQ(printer.expected_reading("*19|TXT|CPWIN").substr(0, partial.size()), partial);
        // Said only of a file that exists.
        EXPECT_EQ(said.find("O arquivo leiturap.txt nao foi alterado.") != std::string::npos, c.earlier_reading)
            << said;
        // The capture log records the outcome field for the run, recusado or silencio.
        EXPECT_NE(each.read(kCaptureLog).find(c.outcome), std::string::npos) << each.read(kCaptureLog);
        // Clears the emulator's recorded commands so the next case starts from an empty record.
        printer.clear_records();
    }
}

TEST_F(JobRunner, SilentPrinterMessageGivesTheTimeReallyWaited) {
    // The library's answer window (1.5 s here) comes before the capture's
    // own silence limit (0.2 s): the message counts both, not the limit alone.
    // It names the port and the speed, says what to do next, and speaks of
    // the `_parcial` file as unchanged only when there is one.
    qvcom_seam::set_answer_window(1500ms);
    printer.set_default_answer(emu::Answer::Silent);
    // The second pass first writes an earlier leiturax_parcial.txt, so the message must then say
    // that file was not changed.
    for (const bool earlier_partial : {false, true}) {
        SCOPED_TRACE(earlier_partial ? "an earlier partial text" : "no partial text");
        if (earlier_partial) dir.write("leiturax_parcial.txt", "earlier\n");
        MemoryStream job_err;
        EXPECT_EQ(run_job({"leitura-x"}, {out.get(), job_err.get()}, limits), 1);
        const std::string said = without_time_stamps(job_err.text());
        const std::string before = "Tramelino: leitura interrompida: o ECF nao enviou nada em ";
        const std::string after =
            " segundos em COMX (" + printer.slave_path() +
            ") a 9600 bit/s.\nO ECF nao confirmou o comando: o ECF nao respondeu a tempo.\nConfira o cabo e se o ECF "
            "esta ligado; se a porta ou a velocidade nao forem as do ECF, \"Tramelino detectar\" o procura em todas "
            "as portas e velocidades e grava o QVCOM.ini.\n" +
            (earlier_partial ? "Nenhum texto da leitura foi recebido: o arquivo leiturax_parcial.txt nao foi alterado.\n"
                             : "Nenhum texto da leitura foi recebido.\n");
        ASSERT_EQ(said.rfind(before, 0), 0u) << said;
        // The number of seconds is the text between before and after; the message must also end
        // with after.
        const std::size_t end = said.find(after);
        ASSERT_NE(end, std::string::npos) << said;
        EXPECT_TRUE(said.ends_with(after)) << said;
        // 1.7 s and more, rounded up; the limit alone would say 1.
        EXPECT_GE(std::stoi(said.substr(before.size(), end - before.size())), 2) << said;
    }
}

// A completed reading prints only its file name and size on standard output, writes nothing on
// standard error, and the file holds exactly the expected text.
TEST_F(JobRunner, CompletedReadingPrintsOnlyItsFileAndSize) {
    emu::ReadingOptions reading;
    reading.text_size = 2000;
    printer.enable_readings(reading);
    EXPECT_EQ(run({"mf-crz", "1", "2"}), 0);
    const std::string expected = printer.expected_reading("*17|0001|0002|C|TXT|CPWIN");
    EXPECT_EQ(out.text(), "leituramf.txt " + std::to_string(expected.size()) + "\n");
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(dir.read("leituramf.txt"), expected);
}

TEST_F(JobRunner, AuditProblemsAreWarningsAndTheReadingStillCounts) {
    printer.enable_readings({});
    // A regular file where the history folder should be makes the history copy fail.
    dir.write(kHistoryDirectory, "not a directory");
    EXPECT_EQ(run({"leitura-x"}), 0);
    const std::string expected = printer.expected_reading("*15|TXT|CPWIN");
    EXPECT_EQ(out.text(), "leiturax.txt " + std::to_string(expected.size()) + "\n");
    EXPECT_EQ(without_time_stamps(err.text()),
              "Tramelino: aviso: a copia em historico/ nao foi gravada: historico nao e um diretorio.\n");
    EXPECT_EQ(dir.read("leiturax.txt"), expected);
    // The checksum file still follows sha256sum's format: the hex digest, two spaces and the file
    // name.
    EXPECT_EQ(dir.read("leiturax.txt.sha256"), sha256_hex(expected) + "  leiturax.txt\n");
}

}  // namespace
