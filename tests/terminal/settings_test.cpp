// The terminals' settings file at its fixed path, /etc/boat/terminal.conf,
// on this process's private mounts, or the copy systemd passes as a
// credential: a good file gives the compiled-in values with its lines over
// them and boat_checkin starts with it; a bad one stops both terminals
// before they touch the board, with one message naming the file, the line
// and the key on standard error and to syslog, and does not keep boat_safe
// from stopping a boat. A program of the board alone takes GPIO_CHIP= and
// SPI_DEVICE= from any file whose other lines the terminals would refuse.
#include "private_mounts.h"
#include "process.h"
#include "settings.h"
#include "temp_board.h"
#include "terminal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>

using testsupport::EtcFile;
using testsupport::Process;
using testsupport::SyslogSink;
using testsupport::TempBoard;
using testsupport::TempDir;

namespace {

constexpr const char* kPath = "/etc/boat/terminal.conf";
constexpr unsigned kNoFile = 0;      // the case has no file at all
constexpr unsigned kDirectory = 1;   // a folder stands at the path
constexpr uid_t kNotRoot = 1000;

template <size_t N>
void set(std::array<char, N>& field, const std::string& value) {
    snprintf(field.data(), N, "%s", value.c_str());
}

struct FileCase {
    const char* what;
    std::string text;
    unsigned mode;  // or kNoFile, kDirectory
    // A bad file: what follows the path in the message. Empty: a good one.
    std::string error;
    // A good file: the compiled-in values changed as its lines say, and
    // the warning it gets (what follows the path). A bad one: the board's
    // keys it still gives a program of the board alone.
    std::function<void(TerminalSettings&)> expect = [](TerminalSettings&) {};
    std::string warning = "";
    uid_t owner = 0;
    // The file is the credential in $CREDENTIALS_DIRECTORY; /etc's then
    // holds a line that would be refused.
    bool credential = false;
};

const std::string kUrl82 = "https://checkin.marina-north.boats.lan:8443/hullgate/v2/fleet/north-12/checkin.php";
// The longest URL beside a check-in interval, which adds the kind of check-in.
const std::string kUrl68 = "https://checkin.marina-north.boats.lan/hullgate/v2/north/checkin.php";
// Any readable files stand in for a client certificate and its key.
const std::string kCert = "/etc/passwd", kKey = "/etc/group";

std::vector<FileCase> cases() {
    return {
        {"no file", "", kNoFile, ""},
        {"comments, blank lines, CR LF line ends; the first line of a key wins",
         "# this fleet\r\n\r\n  URL=http://checkin.fleet.lan:8080/hullgate/checkin.php   # ours\r\n"
         "URL=http://second.lan/x\r\nGPSD_PORT=2948\r\nGPSD_PORT=not read\r\n#DB_PASSWORD=old\r\n",
         0644, "",
         [](TerminalSettings& s) {
             set(s.url, "http://checkin.fleet.lan:8080/hullgate/checkin.php");
             set(s.gpsd_port, "2948");
         }},
        {"an https URL of 82 characters with CA file and pin",
         "URL=" + kUrl82 + "\nCA_FILE=/etc/boat/checkin-ca.pem\nPINNED_KEY=sha256//YhKJKSzoTt2b5FP18fvpHo7fJYqQCjAa3HWY3tvRMwE=\n",
         0600, "",
         [](TerminalSettings& s) {
             set(s.url, kUrl82);
             set(s.ca_file, "/etc/boat/checkin-ca.pem");
             set(s.pinned_key, "sha256//YhKJKSzoTt2b5FP18fvpHo7fJYqQCjAa3HWY3tvRMwE=");
         }},
        {"empty CA file and pin with an http URL", "CA_FILE=\nPINNED_KEY=\nURL=http://10.0.0.2/checkin.php\n", 0640, "",
         [](TerminalSettings& s) { set(s.url, "http://10.0.0.2/checkin.php"); }},
        {"the database login and gpsd; a password readable by all is warned about",
         "DB_HOST=db.fleet.lan\nDB_USER=deckhand\nDB_PASSWORD=  two words \nDB_NAME=Fleet\nGPSD_HOST=gps.lan\n"
         "GPSD_PORT=65535\n",
         0644, "",
         [](TerminalSettings& s) {
             set(s.db_host, "db.fleet.lan");
             set(s.db_user, "deckhand");
             set(s.db_password, "two words");
             set(s.db_name, "Fleet");
             set(s.gpsd_host, "gps.lan");
             set(s.gpsd_port, "65535");
         },
         ": every user may read it, and it holds DB_PASSWORD= (chmod 640 /etc/boat/terminal.conf)"},

        {"the uplink's shore, CA, token and login; a token readable by all is warned about",
         "UPLINK_URL=https://shore.fleet.lan/api/telemetry\nUPLINK_CA_FILE=/etc/boat/shore-ca.pem\n"
         "UPLINK_TOKEN=0f1e\nUPLINK_DB_USER=lookout\nUPLINK_DB_PASSWORD=pw\n",
         0644, "",
         [](TerminalSettings& s) {
             set(s.uplink_url, "https://shore.fleet.lan/api/telemetry");
             set(s.uplink_ca_file, "/etc/boat/shore-ca.pem");
             set(s.uplink_token, "0f1e");
             set(s.uplink_db_user, "lookout");
             set(s.uplink_db_password, "pw");
         },
         ": every user may read it, and it holds UPLINK_TOKEN= (chmod 640 /etc/boat/terminal.conf)"},
        {"the uplink beside a client certificate its user cannot read: only the terminals are stopped",
         "URL=https://a.lan/x\nCLIENT_CERT=/nonexistent/boat.pem\nCLIENT_KEY=" + kKey + "\nUPLINK_URL=https://s.lan/api\n",
         0640, ":2: CLIENT_CERT: cannot be read: No such file or directory",
         [](TerminalSettings& s) { set(s.uplink_url, "https://s.lan/api"); }},
        {"an uplink URL that is not one", "UPLINK_URL=shore.lan\n", 0640,
         ":1: UPLINK_URL: not an http or https URL with a path and without user name"},
        {"unknown key", "URL=http://a.lan/x\nSERVER=http://b.lan/x\n", 0640, ":2: SERVER: unknown key"},
        {"a blank between key and =", "URL =http://a.lan/x\n", 0640, ":1: URL : unknown key"},
        {"a line without =", "\n# the server\nURL\n", 0640, ":3: URL: not a KEY=value line"},
        {"not http", "URL=ftp://a.lan/x\n", 0640,
         ":1: URL: not an http or https URL with a path and without user name"},
        {"a user name in the URL", "URL=http://boat:secret@a.lan/x\n", 0640,
         ":1: URL: not an http or https URL with a path and without user name"},
        {"a URL without path", "URL=https://a.lan\n", 0640,
         ":1: URL: not an http or https URL with a path and without user name"},
        {"a blank inside the URL", "URL=http://a.lan/check in.php\n", 0640,
         ":1: URL: not an http or https URL with a path and without user name"},
        {"a URL of 83 characters", "URL=" + kUrl82 + "1\n", 0640, ":1: URL: longer than 82 characters"},
        {"a CA file with the compiled-in http URL", "CA_FILE=/etc/boat/checkin-ca.pem\n", 0640,
         ":1: CA_FILE: needs an https URL"},
        {"a pin with the file's http URL", "PINNED_KEY=sha256//abc=\nURL=http://a.lan/x\n", 0640,
         ":1: PINNED_KEY: needs an https URL"},
        {"port 0", "GPSD_PORT=0\n", 0640, ":1: GPSD_PORT: not a port number (1 to 65535)"},
        {"port 65536", "GPSD_PORT=65536\n", 0640, ":1: GPSD_PORT: not a port number (1 to 65535)"},
        {"a port with a sign", "GPSD_PORT=+2947\n", 0640, ":1: GPSD_PORT: not a port number (1 to 65535)"},
        {"an empty database host", "DB_HOST=\n", 0640, ":1: DB_HOST: empty"},
        {"a line longer than is read", "DB_PASSWORD=" + std::string(300, 'x') + "\n", 0600,
         ":1: DB_PASSWORD: line longer than the 253 characters read"},
        {"a long comment behind a value", "DB_NAME=Fleet  # " + std::string(300, '-') + "\n", 0600, "",
         [](TerminalSettings& s) { set(s.db_name, "Fleet"); }},
        {"group may write", "URL=http://a.lan/x\n", 0660, ": others than its owner may write it (mode 0660)"},
        {"everyone may write", "", 0646, ": others than its owner may write it (mode 0646)"},
        {"owned by another user", "URL=http://a.lan/x\n", 0600, ": owned by user 1000, not by root", {}, "", kNotRoot},
        {"a folder", "", kDirectory, ": not a regular file"},

        {"the board's GPIO chip by label and its SPI device",
         "GPIO_CHIP=pinctrl-rp1\nSPI_DEVICE=/dev/spidev10.0\n", 0640, "",
         [](TerminalSettings& s) {
             set(s.gpio_chip, "pinctrl-rp1");
             set(s.spi_device, "/dev/spidev10.0");
         }},
        {"a GPIO chip by path and a label of 31 characters left to the first line",
         "GPIO_CHIP=/dev/gpiochip4\nGPIO_CHIP=" + std::string(31, 'g') + "\n", 0640, "",
         [](TerminalSettings& s) { set(s.gpio_chip, "/dev/gpiochip4"); }},
        {"a GPIO chip label of 32 characters", "GPIO_CHIP=" + std::string(32, 'g') + "\n", 0640,
         ":1: GPIO_CHIP: neither a device path nor a GPIO chip label (at most 31 characters)"},
        {"an SPI device without its folder", "SPI_DEVICE=spidev0.0\n", 0640, ":1: SPI_DEVICE: not a device path"},
        {"no SPI device", "SPI_DEVICE=\n", 0640, ":1: SPI_DEVICE: not a device path"},

        {"a check-in interval with a URL of 68 characters", "CHECKIN_INTERVAL=60\nURL=" + kUrl68 + "\n", 0640, "",
         [](TerminalSettings& s) {
             set(s.checkin_interval, "60");
             set(s.url, kUrl68);
         }},
        {"no check-in interval", "CHECKIN_INTERVAL=\n", 0640, ""},
        {"a check-in interval of 0", "CHECKIN_INTERVAL=0\n", 0640,
         ":1: CHECKIN_INTERVAL: not a number of seconds (1 to 86400)"},
        {"a check-in interval over a day", "CHECKIN_INTERVAL=86401\n", 0640,
         ":1: CHECKIN_INTERVAL: not a number of seconds (1 to 86400)"},
        {"a check-in interval with a unit", "CHECKIN_INTERVAL=60s\n", 0640,
         ":1: CHECKIN_INTERVAL: not a number of seconds (1 to 86400)"},
        {"a check-in interval with a URL of 69 characters", "URL=" + kUrl68 + "x\nCHECKIN_INTERVAL=60\n", 0640,
         ":1: URL: longer than 68 characters, the most that leave room for CHECKIN_INTERVAL's &Kind=periodic"},
        {"a client certificate and key with an https URL",
         "URL=https://a.lan/x\nCLIENT_CERT=" + kCert + "\nCLIENT_KEY=" + kKey + "\n", 0640, "",
         [](TerminalSettings& s) {
             set(s.url, "https://a.lan/x");
             set(s.client_cert, kCert);
             set(s.client_key, kKey);
         }},
        {"a client certificate without its key", "URL=https://a.lan/x\nCLIENT_CERT=" + kCert + "\n", 0640,
         ":2: CLIENT_CERT: needs CLIENT_KEY"},
        {"a client key without its certificate", "CLIENT_KEY=" + kKey + "\nURL=https://a.lan/x\n", 0640,
         ":1: CLIENT_KEY: needs CLIENT_CERT"},
        {"a client certificate with an http URL", "CLIENT_CERT=" + kCert + "\nCLIENT_KEY=" + kKey + "\n", 0640,
         ":1: CLIENT_CERT: needs an https URL"},
        {"a client key that cannot be read",
         "URL=https://a.lan/x\nCLIENT_CERT=" + kCert + "\nCLIENT_KEY=/etc/boat/none.key\n", 0640,
         ":3: CLIENT_KEY: cannot be read: No such file or directory"},
        {"a client certificate that is a folder", "CLIENT_CERT=/etc\n", 0640, ":1: CLIENT_CERT: not a regular file"},

        // systemd's copy for a service user: owned by it, read-only.
        {"the credential over /etc's file", "URL=http://from.credential.lan/x\n", 0400, "",
         [](TerminalSettings& s) { set(s.url, "http://from.credential.lan/x"); }, "", kNotRoot, true},
        {"a credential refused by its own path", "SPI_DEVICE=\n", 0400, ":1: SPI_DEVICE: not a device path", {}, "",
         0, true},
        {"the board's keys beside lines the terminals refuse",
         "URL=ftp://a.lan/x\nCLIENT_CERT=/etc/boat/none.pem\nGPIO_CHIP=pinctrl-rp1\nSPI_DEVICE=/dev/spidev1.0\n", 0640,
         ":1: URL: not an http or https URL with a path and without user name",
         [](TerminalSettings& s) {
             set(s.gpio_chip, "pinctrl-rp1");
             set(s.spi_device, "/dev/spidev1.0");
         }},
    };
}

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.what; }

std::string describe(const TerminalSettings& s) {
    return std::string("url=") + s.url.data() + " ca=" + s.ca_file.data() + " pin=" + s.pinned_key.data() +
           " db=" + s.db_user.data() + ":" + s.db_password.data() + "@" + s.db_host.data() + "/" + s.db_name.data() +
           " gpsd=" + s.gpsd_host.data() + ":" + s.gpsd_port.data() + " gpio=" + s.gpio_chip.data() +
           " spi=" + s.spi_device.data() + " interval=" + s.checkin_interval.data() + " cert=" + s.client_cert.data() +
           " key=" + s.client_key.data() + " uplink=" + s.uplink_url.data() + " " + s.uplink_ca_file.data() + " " +
           s.uplink_token.data() + " " + s.uplink_db_user.data() + ":" + s.uplink_db_password.data();
}

class SettingsFile : public ::testing::TestWithParam<FileCase> {
protected:
    void SetUp() override {
        ASSERT_NE(testsupport::PrivateSyslogEnvironment::sink(), nullptr);
        sink()->drain(0);
        unlink(kPath);  // the host's, if it has one, is not this case's
        const FileCase& c = GetParam();
        unsetenv("CREDENTIALS_DIRECTORY");
        if (c.credential) {
            file_ = std::make_unique<EtcFile>(kPath, "SERVER=http://b.lan/x\n", 0600);
            const std::string folder = dir_.file("credentials");
            ASSERT_EQ(mkdir(folder.c_str(), 0500), 0);
            testsupport::write_file(folder + "/terminal.conf", c.text);
            ASSERT_EQ(chmod((folder + "/terminal.conf").c_str(), c.mode), 0);
            ASSERT_EQ(chown((folder + "/terminal.conf").c_str(), c.owner, 0), 0);
            ASSERT_EQ(chown(folder.c_str(), c.owner, 0), 0);
            ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
            env_.push_back("CREDENTIALS_DIRECTORY=" + folder);
            setenv("CREDENTIALS_DIRECTORY", folder.c_str(), 1);
        } else if (c.mode == kDirectory) {
            mkdir("/etc/boat", 0755);
            ASSERT_EQ(mkdir(kPath, 0755), 0);
        } else if (c.mode != kNoFile) {
            file_ = std::make_unique<EtcFile>(kPath, c.text, c.mode);
            ASSERT_EQ(chown(kPath, c.owner, 0), 0);
        }
    }
    void TearDown() override {
        unsetenv("CREDENTIALS_DIRECTORY");
        rmdir(kPath);
        file_.reset();
    }
    static SyslogSink* sink() { return testsupport::PrivateSyslogEnvironment::sink(); }

    // Runs `program` on a board of its own to its end, or for as long as
    // it takes to start up; as a user other than root when the file is
    // that user's credential.
    Process run(const std::string& program, boatsim::Profile profile, TempBoard** board_out,
                std::vector<std::string> args = {}) {
        boards_.push_back(std::make_unique<TempBoard>(profile));
        *board_out = boards_.back().get();
        err_ = dir_.file(std::to_string(boards_.size()) + ".err");
        out_ = dir_.file(std::to_string(boards_.size()) + ".out");
        std::vector<std::string> argv;
        const uid_t owner = GetParam().owner;
        if (GetParam().credential && owner != 0) {
            argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(owner), "--regid=" + std::to_string(owner),
                    "--clear-groups"};
            chmod(dir_.path().c_str(), 0777);
            EXPECT_EQ(chown((*board_out)->path().c_str(), owner, owner), 0);
        }
        argv.push_back(testsupport::bin(program));
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = env_;
        env.push_back((*board_out)->env());
        return Process({argv, env, dir_.path(), out_, err_, ""});
    }

    TempDir dir_;
    std::vector<std::string> env_;
    std::unique_ptr<EtcFile> file_;
    std::vector<std::unique_ptr<TempBoard>> boards_;
    std::string err_, out_;
};

TEST_P(SettingsFile, IsTakenOrStopsBothTerminalsBeforeTheBoard) {
    const FileCase& c = GetParam();
    SettingsPath where {};
    ASSERT_EQ(terminal_settings_path(&where), 0);
    const std::string path = where.data();
    EXPECT_EQ(path, c.credential ? dir_.file("credentials/terminal.conf") : kPath);
    TerminalSettings read = default_terminal_settings();
    SettingsNote error {}, warning {};
    // Read as the terminal reads it: a credential as the user it was made for.
    ASSERT_EQ(seteuid(c.credential ? c.owner : 0), 0);
    const bool ok = read_terminal_settings(path.c_str(), &read, &error, &warning) == 0;
    TerminalSettings board_read = default_terminal_settings();
    SettingsNote board_error {}, board_warning {};
    const bool board_ok =
        read_terminal_settings(path.c_str(), &board_read, &board_error, &board_warning, SettingsKeys::board) == 0;
    TerminalSettings uplink_read = default_terminal_settings();
    SettingsNote uplink_error {}, uplink_warning {};
    const bool uplink_ok =
        read_terminal_settings(path.c_str(), &uplink_read, &uplink_error, &uplink_warning, SettingsKeys::uplink) == 0;
    ASSERT_EQ(seteuid(0), 0);

    // The board's keys alone: the file's guard and those keys' rules still
    // refuse it, the terminals' lines do not.
    const bool board_refused = c.error.rfind(": ", 0) == 0 || c.error.find(": GPIO_CHIP:") != std::string::npos ||
                               c.error.find(": SPI_DEVICE:") != std::string::npos;
    EXPECT_EQ(board_ok, !board_refused) << board_error.data();
    EXPECT_EQ(board_error.data(), board_refused ? path + c.error : "");
    TerminalSettings given = default_terminal_settings(), board_want = default_terminal_settings();
    if (!board_refused) c.expect(given);
    board_want.gpio_chip = given.gpio_chip;
    board_want.spi_device = given.spi_device;
    EXPECT_EQ(describe(board_read), describe(board_want));

    // The uplink's keys alone, likewise.
    const bool uplink_refused = c.error.rfind(": ", 0) == 0 || c.error.find(": UPLINK_") != std::string::npos;
    EXPECT_EQ(uplink_ok, !uplink_refused) << uplink_error.data();
    EXPECT_EQ(uplink_error.data(), uplink_refused ? path + c.error : "");
    TerminalSettings uplink_given = default_terminal_settings(), uplink_want = default_terminal_settings();
    if (!uplink_refused && c.expect) c.expect(uplink_given);
    uplink_want.uplink_url = uplink_given.uplink_url;
    uplink_want.uplink_ca_file = uplink_given.uplink_ca_file;
    uplink_want.uplink_token = uplink_given.uplink_token;
    uplink_want.uplink_db_user = uplink_given.uplink_db_user;
    uplink_want.uplink_db_password = uplink_given.uplink_db_password;
    EXPECT_EQ(describe(uplink_read), describe(uplink_want));

    if (c.error.empty()) {
        ASSERT_TRUE(ok) << error.data();
        TerminalSettings want = default_terminal_settings();
        c.expect(want);
        EXPECT_EQ(describe(read), describe(want));
        EXPECT_EQ(warning.data(), c.warning.empty() ? "" : path + c.warning);
        // The program takes it and starts; a warning comes first.
        TempBoard* board = nullptr;
        Process p = run("checkin/boat_checkin", boatsim::Profile::checkin, &board);
        ASSERT_TRUE(testsupport::wait_until(
            [&] { return testsupport::read_file(err_).find("All LED OFF") != std::string::npos || !p.running(); },
            10000))
            << testsupport::read_file(err_);
        const std::string said = testsupport::read_file(err_);
        EXPECT_EQ(said.rfind((c.warning.empty() ? "" : path + c.warning + "\r\n") + "I Am Boat 0\r\n", 0), 0u) << said;
        p.stop();
        auto logged = sink()->drain(200);
        ASSERT_EQ(logged.size(), c.warning.empty() ? 0u : 1u);
        if (!c.warning.empty()) {
            EXPECT_EQ(logged[0].priority, LOG_DAEMON | LOG_WARNING);
            EXPECT_EQ(logged[0].text, path + c.warning);
        }
        return;
    }

    EXPECT_FALSE(ok);
    EXPECT_EQ(error.data(), path + c.error);
    EXPECT_EQ(describe(read), describe(default_terminal_settings())) << "nothing of a refused file is taken";
    for (auto [program, profile] : {std::pair{"checkin/boat_checkin", boatsim::Profile::checkin},
                                    std::pair{"tracker/boat_tracker", boatsim::Profile::tracker}}) {
        SCOPED_TRACE(program);
        TempBoard* board = nullptr;
        Process p = run(program, profile, &board);
        ASSERT_TRUE(p.wait_exit(10000));
        EXPECT_EQ(p.exit_status(), 1);
        EXPECT_EQ(testsupport::read_file(err_), path + c.error + "\r\n");
        EXPECT_EQ(testsupport::read_file(out_), "");
        EXPECT_TRUE(board->events_since(0).empty()) << "a pin was touched";
        auto logged = sink()->drain(200);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].priority, LOG_DAEMON | LOG_ERR);
        EXPECT_EQ(logged[0].text, path + c.error);
    }

    // After a terminal has gone the boat is stopped all the same, on the
    // board's own devices when /etc's file refuses them.
    TempBoard* board = nullptr;
    Process safe = run("boatsafe/boat_safe", boatsim::Profile::checkin, &board, {"checkin"});
    ASSERT_TRUE(safe.wait_exit(10000));
    EXPECT_EQ(safe.exit_status(), 0) << testsupport::read_file(err_);
    const std::string said_first = board_refused && !c.credential ? path + c.error + "\r\n" : "";
    EXPECT_EQ(testsupport::read_file(err_).rfind(said_first + "Boat Stopped\r\n", 0), 0u) << testsupport::read_file(err_);
    const auto written = board->events_since(0);
    EXPECT_TRUE(std::any_of(written.begin(), written.end(), [](const boatsim::GpioEvent& e) {
        return e.pin == kCheckinTerminal.run_pin && e.level != kCheckinTerminal.run_level_running;
    })) << "the run relay was not stopped";
    sink()->drain(0);
}

// "a URL of 83 characters" -> "AURLOf83Characters"
std::string case_name(const ::testing::TestParamInfo<FileCase>& i) {
    std::string name;
    bool upper = true;
    for (const char* p = i.param.what; *p; p++) {
        if (!isalnum(static_cast<unsigned char>(*p))) {
            upper = true;
            continue;
        }
        name += upper ? static_cast<char>(toupper(static_cast<unsigned char>(*p))) : *p;
        upper = false;
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Files, SettingsFile, ::testing::ValuesIn(cases()), case_name);

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new testsupport::PrivateSyslogEnvironment);
    return RUN_ALL_TESTS();
}
