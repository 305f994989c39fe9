// The link over a pseudo-terminal: frames from the printer are answered one
// by one and delivered intact; the line is raw; the port is exclusive;
// closing and reopening work; a dead line costs no CPU.
#include "link_fixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>

#include <cstring>
#include <future>
#include <numeric>
#include <string>
#include <thread>

namespace {

class LinkTest : public LinkFixture {};

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Closes a printer frame: appends ETX and the checksum.
Bytes seal(Bytes frame) {
    frame.push_back(0x03);
    frame.push_back(static_cast<std::uint8_t>(std::accumulate(frame.begin(), frame.end(), 0u)));
    return frame;
}

constexpr std::uint8_t ACK = 0x06;
constexpr std::uint8_t NAK = 0x15;

// Sent after each case: once its ACK is back, everything before it has been
// through the receive thread and the manager.
const Bytes kMarkerFrame = {0x02, 0x5A, 0x03, 0x5F};

TEST_F(LinkTest, AnswersEachFrameAndDeliversWhatPasses) {
    ASSERT_EQ(open_link(), 1);
    Bytes six_runs = {0x02};
    for (int i = 0; i < 6; ++i) six_runs.insert(six_runs.end(), {0x41, 0x1B, 0xFF});

    struct Case {
        const char *name;
        Bytes line;
        Bytes answers;
        Bytes delivered;
        std::vector<int> announced;
    };
    const Case cases[] = {
        {"correct frame", {0x02, 0x41, 0x03, 0x46}, {ACK}, {0x41}, {1}},
        {"inner STX stays", {0x02, 0x41, 0x02, 0x42, 0x03, 0x8A}, {ACK}, {0x41, 0x02, 0x42}, {3}},
        {"run-length coded", {0x02, 0x2D, 0x1B, 0x23, 0x41, 0x03, 0xB1}, {ACK}, {0x2D, 0x2D, 0x2D, 0x2D, 0x41}, {5}},
        {"noise before the frame", {0x41, 0x7F, 0xFF, 0x02, 0x41, 0x03, 0x46}, {ACK}, {0x41}, {1}},
        {"bad checksum", {0x02, 0x41, 0x03, 0x00}, {NAK}, {}, {}},
        {"empty frame", {0x02, 0x03, 0x05}, {NAK}, {}, {}},
        {"run past 1200 bytes", seal(six_runs), {NAK}, {}, {}},
        {"ACK inside a frame drops it unanswered", {0x02, 0x41, 0x06, 0x42, 0x03, 0x47}, {}, {}, {}},
        {"frame longer than 1200 bytes dropped unanswered", seal(concat({{0x02}, Bytes(1300, 0x41)})), {}, {}, {}},
        {"two frames back to back", {0x02, 0x41, 0x03, 0x46, 0x02, 0x42, 0x03, 0x47}, {ACK, ACK}, {0x41, 0x42}, {1, 1}},
        {"two frames, the first with checksum 0x80",
         concat({seal({0x02, 0x7B}), {0x02, 0x42, 0x03, 0x47}}), {ACK, ACK}, {0x7B, 0x42}, {1, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        printer_.clear_records();
        announcements.clear();
        printer_.send_raw(c.line);
        // Like the printer, the marker waits for the answers: a frame that
        // began before an answer went out is a copy of the one answered.
        ASSERT_TRUE(printer_.wait_host_answers(c.answers.size(), 5s));
        printer_.send_raw(kMarkerFrame);
        ASSERT_TRUE(printer_.wait_host_answers(c.answers.size() + 1, 5s));
        ASSERT_TRUE(announcements.wait_total(static_cast<int>(c.delivered.size()) + 1));

        EXPECT_EQ(printer_.host_answers(), concat({c.answers, {ACK}}));
        EXPECT_EQ(take_delivered(), concat({c.delivered, {0x5A}}));
        auto expected_counts = c.announced;
        expected_counts.push_back(1);
        EXPECT_EQ(announcements.counts(), expected_counts);
    }
}

TEST_F(LinkTest, LoneAnswersSetTheFlagButNotFromInsideAFrame) {
    ASSERT_EQ(open_link(), 1);
    struct Step {
        const char *name;
        Bytes line;
        unsigned char flag_after;
    };
    const Step steps[] = {
        {"lone NAK", {NAK}, NAK},
        {"ACK inside a frame", {0x02, 0x41, ACK, 0x42, 0x03, 0x47}, NAK},
        {"lone ACK", {ACK}, ACK},
        {"NAK inside a frame", {0x02, 0x41, NAK, 0x42, 0x03, 0x5E}, ACK},
    };
    std::size_t answers = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        printer_.send_raw(step.line);
        printer_.send_raw(kMarkerFrame);
        ASSERT_TRUE(printer_.wait_host_answers(++answers, 5s));
        EXPECT_EQ(ackNakFlag.load(), step.flag_after);
        EXPECT_EQ(printer_.host_answers(), Bytes(answers, ACK)) << "a broken-off frame gets no answer";
    }
}

// A fresh terminal is in cooked mode (0x03 interrupts, 0x15 kills the line,
// CR becomes LF, 0x11/0x13 are flow control): the link's settings make it raw.
TEST_F(LinkTest, LineIsRawAndEveryByteValueCrossesBothWays) {
    ASSERT_EQ(open_link("COMX", "9600"), 1);
    const termios settings = printer_.slave_settings();
    EXPECT_EQ(settings.c_iflag, static_cast<tcflag_t>(IGNPAR));
    EXPECT_EQ(settings.c_oflag, 0u);
    EXPECT_EQ(settings.c_lflag, 0u);
    EXPECT_EQ(settings.c_cflag & (CSIZE | PARENB | CSTOPB | CREAD | CLOCAL | CRTSCTS),
              static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));
    EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B9600));
    EXPECT_EQ(settings.c_cc[VMIN], 1);
    EXPECT_EQ(settings.c_cc[VTIME], 0);

    Bytes every_value(256);
    std::iota(every_value.begin(), every_value.end(), 0);

    ASSERT_EQ(enviar_dados(every_value.data(), 256), 1);
    ASSERT_FALSE(printer_.host_messages().empty());
    EXPECT_EQ(printer_.host_messages().back(), every_value);

    for (bool run_length : {false, true}) {
        SCOPED_TRACE(run_length ? "run-length coded" : "escaped only");
        announcements.clear();
        emu::Printer::SendOptions options;
        options.run_length = run_length;
        const Bytes message = concat({every_value, Bytes(100, 0x0D), every_value});
        ASSERT_EQ(printer_.send_message(message, options), emu::Printer::Outcome::Acked);
        ASSERT_TRUE(announcements.wait_total(static_cast<int>(message.size())));
        EXPECT_EQ(take_delivered(), message);
    }
}

TEST_F(LinkTest, ClosesAndOpensAgain) {
    const int descriptors_before = open_descriptor_count();
    destruir_interface();  // nothing open: nothing happens
    EXPECT_EQ(main_data.load(), nullptr);

    ASSERT_EQ(open_link(), 1);
    LinkRecord *const first = main_data.load();
    ASSERT_NE(first, nullptr);

    // A second opening leaves the open link alone.
    EXPECT_EQ(open_link(), 0);
    EXPECT_EQ(last_error(), QVCOM_ERRO_LINK_ABERTO);
    EXPECT_EQ(main_data.load(), first);
    EXPECT_EQ(printer_.send_message("antes"), emu::Printer::Outcome::Acked);

    destruir_interface();
    EXPECT_EQ(main_data.load(), nullptr);
    EXPECT_EQ(open_descriptor_count(), descriptors_before);
    const unsigned char byte = 0x41;
    EXPECT_EQ(enviar_dados(&byte, 1), 0);
    EXPECT_EQ(last_error(), QVCOM_ERRO_SEM_LINK);

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        announcements.clear();
        ASSERT_EQ(open_link(), 1);
        ASSERT_EQ(enviar_mensagem("*15|TXT|CPWIN"), 1);
        ASSERT_EQ(printer_.send_message("depois"), emu::Printer::Outcome::Acked);
        ASSERT_TRUE(announcements.wait_total(6));
        const Bytes delivered = take_delivered();
        EXPECT_EQ(std::string(delivered.begin(), delivered.end()), "depois");
        destruir_interface();
        EXPECT_EQ(open_descriptor_count(), descriptors_before);
    }
}

// Ended reception: the printer's frames are answered no more, so none it
// counts as received can be lost with the link; what was answered before
// is still delivered, sends are refused, and the frame the printer sends
// again reaches the next link.
TEST_F(LinkTest, EndedReceptionAnswersNoMoreFramesAndKeepsTheAnsweredOnes) {
    ASSERT_EQ(open_link(), 1);
    ASSERT_EQ(printer_.send_message("antes"), emu::Printer::Outcome::Acked);
    ASSERT_TRUE(announcements.wait_total(5));
    ASSERT_EQ(end_reception(), 1);
    EXPECT_EQ(printer_.send_message("depois", {.max_sends = 1, .answer_timeout = 300ms}),
              emu::Printer::Outcome::Unanswered);
    const Bytes before = take_delivered();
    EXPECT_EQ(std::string(before.begin(), before.end()), "antes");
    printer_.clear_records();
    const unsigned char byte = 0x41;
    EXPECT_EQ(enviar_dados(&byte, 1), 0);
    EXPECT_EQ(last_error(), QVCOM_ERRO_SEM_LINK);
    EXPECT_TRUE(printer_.raw_from_host().empty());

    destruir_interface();
    announcements.clear();
    ASSERT_EQ(open_link(), 1);
    ASSERT_EQ(printer_.send_message("depois"), emu::Printer::Outcome::Acked);
    ASSERT_TRUE(announcements.wait_total(6));
    const Bytes after = take_delivered();
    EXPECT_EQ(std::string(after.begin(), after.end()), "depois");
}

// Another opener of the port that flushes its input between the receive
// thread's poll and its read: the test seam does that flush, through a second
// descriptor, exactly in that gap.
std::atomic<int> flush_through{-1};
std::atomic<std::promise<void> *> flushed{nullptr};
void flush_before_the_read(int) {
    if (auto *done = flushed.exchange(nullptr)) {
        ::tcflush(flush_through.load(), TCIFLUSH);
        done->set_value();
    }
}

// Input that vanishes before the read leaves the link working, and closing it
// then returns at once instead of waiting for the printer's next byte.
TEST_F(LinkTest, InputFlushedBeforeTheReadNeitherStopsNorHoldsTheLink) {
    ASSERT_EQ(open_link(), 1);
    posix_io::UniqueFd other(::open(printer_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
    ASSERT_TRUE(other);
    flush_through = other.get();
    qvcom_seam::port_read_hook = flush_before_the_read;

    const auto flush_the_next_byte = [&] {
        std::promise<void> done;
        auto happened = done.get_future();
        flushed = &done;
        printer_.send_raw(Bytes{0x41});
        const bool seen = happened.wait_for(5s) == std::future_status::ready;
        flushed = nullptr;
        return seen;
    };

    ASSERT_TRUE(flush_the_next_byte());
    // The receive thread found nothing, waited again, and still hears the printer.
    EXPECT_EQ(printer_.send_message("depois"), emu::Printer::Outcome::Acked);

    ASSERT_TRUE(flush_the_next_byte());
    auto closing = std::async(std::launch::async, [] { destruir_interface(); });
    const bool closed = closing.wait_for(5s) == std::future_status::ready;
    if (!closed) printer_.send_raw(Bytes{0x41});  // frees a read stuck on the line, so the test can end
    closing.get();
    qvcom_seam::port_read_hook = nullptr;
    EXPECT_TRUE(closed) << "closing the link waited for a byte from the printer";
    EXPECT_EQ(main_data.load(), nullptr);
}

// A second program (or a second console) on the same port would corrupt the
// frames of both: the port is taken exclusively.
TEST_F(LinkTest, PortIsTakenExclusively) {
    ASSERT_EQ(open_link(), 1);
    {
        posix_io::UniqueFd other(::open(printer_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
        ASSERT_TRUE(other);
        EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), -1);
        EXPECT_EQ(errno, EWOULDBLOCK);
    }
    destruir_interface();

    posix_io::UniqueFd holder(::open(printer_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
    ASSERT_TRUE(holder);
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    const int descriptors_before = open_descriptor_count();
    EXPECT_EQ(open_link(), 0);
    EXPECT_EQ(last_error(), QVCOM_ERRO_PORTA_OCUPADA);
    EXPECT_EQ(main_data.load(), nullptr);
    EXPECT_EQ(open_descriptor_count(), descriptors_before);

    holder.reset();
    EXPECT_EQ(open_link(), 1);
}

TEST_F(LinkTest, QuietLinkAndDeadLineCostNoCpu) {
    ASSERT_EQ(open_link(), 1);
    auto cpu_over = [](std::chrono::milliseconds wall) {
        const auto start = process_cpu_time();
        std::this_thread::sleep_for(wall);
        return process_cpu_time() - start;
    };
    EXPECT_LT(cpu_over(500ms), 100ms) << "an open, quiet link must not wake up";

    printer_.hangup();
    EXPECT_LT(cpu_over(1000ms), 200ms) << "a dead line must not make the receive thread spin";

    const unsigned char byte = 0x41;
    EXPECT_EQ(enviar_dados(&byte, 1), 0);
    EXPECT_EQ(last_error(), QVCOM_ERRO_LINHA_CAIU);
    unsigned char buffer[16];
    EXPECT_EQ(receber_mensagem(buffer, sizeof buffer, 10), 0);
    EXPECT_EQ(last_error(), QVCOM_ERRO_LINHA_CAIU);
}

TEST_F(LinkTest, SendInProgressEndsWhenTheLineDrops) {
    ASSERT_EQ(open_link(), 1);
    printer_.set_default_answer(emu::Answer::Silent);
    qvcom_seam::set_answer_window(30s);

    const auto start = std::chrono::steady_clock::now();
    int result = -1;
    int reason = -1;
    std::thread sender([&] {
        result = enviar_mensagem("*15|TXT|CPWIN");
        reason = last_error();
    });
    ASSERT_TRUE(printer_.wait_host_frames(1, 5s));
    printer_.hangup();
    sender.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(reason, QVCOM_ERRO_LINHA_CAIU);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The same with a stop descriptor that never fires: the line's fall ends the
// wait for the answer as it does without one, not the answer window.
TEST_F(LinkTest, StoppableSendInProgressEndsWhenTheLineDrops) {
    ASSERT_EQ(open_link(), 1);
    printer_.set_default_answer(emu::Answer::Silent);
    qvcom_seam::set_answer_window(30s);
    int stop[2];
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    const posix_io::UniqueFd stop_read(stop[0]), stop_write(stop[1]);

    const auto start = std::chrono::steady_clock::now();
    int result = -1;
    int reason = -1;
    std::thread sender([&] {
        const std::string message = "*15|TXT|CPWIN";
        result = enviar_dados(reinterpret_cast<const unsigned char *>(message.data()),
                              static_cast<int>(message.size()), stop_read.get());
        reason = last_error();
    });
    ASSERT_TRUE(printer_.wait_host_frames(1, 5s));
    printer_.hangup();
    sender.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(reason, QVCOM_ERRO_LINHA_CAIU);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// Each step of the opening needs descriptors (port, delivery pipe, frame
// channel, stop event). Whichever step runs out, what the earlier ones
// opened is closed again.
TEST_F(LinkTest, RunningOutOfDescriptorsLeavesNothingOpen) {
    rlimit normal{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &normal), 0);
    int first_free = 0;
    while (::fcntl(first_free, F_GETFD) != -1) ++first_free;
    // One opening with descriptors to spare first: UBSan checks dynamic types
    // through a pipe of its own, once per type, and must not run short.
    ASSERT_EQ(open_link(), 1);
    destruir_interface();

    int failures = 0;
    for (int extra = 0; extra < 12; ++extra) {
        SCOPED_TRACE(extra);
        const int descriptors_before = open_descriptor_count();
        rlimit tight = normal;
        tight.rlim_cur = static_cast<rlim_t>(first_free + extra);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        const int result = open_link();
        const int reason = last_error();
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &normal), 0);
        if (result == 1) {
            EXPECT_EQ(printer_.send_message("ok"), emu::Printer::Outcome::Acked);
            destruir_interface();
            EXPECT_EQ(open_descriptor_count(), descriptors_before);
            break;
        }
        ++failures;
        EXPECT_EQ(reason, QVCOM_ERRO_RECURSOS);
        EXPECT_EQ(main_data.load(), nullptr);
        EXPECT_EQ(open_descriptor_count(), descriptors_before);
    }
    EXPECT_GE(failures, 4) << "every step that opens a descriptor was made to fail once";
    EXPECT_EQ(main_data.load(), nullptr);
}

// Opening: port and speed texts, ports.ini, and what a failure reports.
// A failed opening leaves no record and no descriptor behind.
TEST_F(LinkTest, OpensTheNamedPortOrSaysWhyNot) {
    const std::string slave = printer_.slave_path();
    dir_.write("notatty", "a plain file\n");
    dir_.write("locked", "");
    ::chmod("locked", 0);

    struct Case {
        const char *name;
        std::string ports_ini;  // "<missing>": no file
        const char *port;
        const char *speed;
        int result;
        int reason;
    };
    const Case cases[] = {
        {"COMX: line 1 of ports.ini", slave + "\n", "COMX", "9600", 1, QVCOM_ERRO_NENHUM},
        {"COMX: line ending CR LF", slave + "\r\n", "COMX", "9600", 1, QVCOM_ERRO_NENHUM},
        {"COMY: line 2 of ports.ini", "/dev/null-x\n" + slave + "\n", "COMY", "9600", 1, QVCOM_ERRO_NENHUM},
        {"COM1 through the device table", "<missing>", "COM1", "9600", 1, QVCOM_ERRO_NENHUM},
        {"COMY with a one-line ports.ini", slave + "\n", "COMY", "9600", 0, QVCOM_ERRO_PORTS_INI},
        {"COMX without ports.ini", "<missing>", "COMX", "9600", 0, QVCOM_ERRO_PORTS_INI},
        {"COMX with an empty ports.ini", "", "COMX", "9600", 0, QVCOM_ERRO_PORTS_INI},
        {"COMX with an empty first line", "\n" + slave + "\n", "COMX", "9600", 0, QVCOM_ERRO_PORTS_INI},
        {"port COM5", slave + "\n", "COM5", "9600", 0, QVCOM_ERRO_PORTA_DESCONHECIDA},
        {"port in lower case", slave + "\n", "comx", "9600", 0, QVCOM_ERRO_PORTA_DESCONHECIDA},
        {"port with a trailing blank", slave + "\n", "COMX ", "9600", 0, QVCOM_ERRO_PORTA_DESCONHECIDA},
        {"empty port", slave + "\n", "", "9600", 0, QVCOM_ERRO_PORTA_DESCONHECIDA},
        {"speed 4800", slave + "\n", "COMX", "4800", 0, QVCOM_ERRO_VELOCIDADE_DESCONHECIDA},
        {"speed with a trailing blank", slave + "\n", "COMX", "9600 ", 0, QVCOM_ERRO_VELOCIDADE_DESCONHECIDA},
        {"empty speed", slave + "\n", "COMX", "", 0, QVCOM_ERRO_VELOCIDADE_DESCONHECIDA},
        {"device missing", "/dev/no-such-tty\n", "COMX", "9600", 0, QVCOM_ERRO_DISPOSITIVO_AUSENTE},
        {"not a terminal", "notatty\n", "COMX", "9600", 0, QVCOM_ERRO_NAO_E_PORTA_SERIAL},
        {"a character device that is no terminal", "/dev/null\n", "COMX", "9600", 0, QVCOM_ERRO_NAO_E_PORTA_SERIAL},
        {"permission denied", "locked\n", "COMX", "9600", 0, QVCOM_ERRO_PERMISSAO},
    };
    qvcom_seam::set_device_path(0, slave);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The superuser opens any file: permission cannot be refused to it.
        if (c.reason == QVCOM_ERRO_PERMISSAO && ::geteuid() == 0) continue;
        if (c.ports_ini == "<missing>")
            ::unlink("ports.ini");
        else
            dir_.write("ports.ini", c.ports_ini);
        std::memset(DevX, 0, sizeof DevX);
        std::memset(DevY, 0, sizeof DevY);

        const int descriptors_before = open_descriptor_count();
        set_last_error(-1);
        EXPECT_EQ(open_link(c.port, c.speed), c.result);
        EXPECT_EQ(last_error(), c.reason);
        if (c.result == 1) {
            printer_.clear_records();
            EXPECT_EQ(enviar_mensagem("*46"), 1);
            EXPECT_EQ(printer_.commands(), std::vector<std::string>{"*46"});
            destruir_interface();
        } else {
            EXPECT_EQ(main_data.load(), nullptr);
        }
        EXPECT_EQ(open_descriptor_count(), descriptors_before);
    }
}

}  // namespace
