// Desktop alerts: the toast text, the PowerShell route through a stand-in `powershell`, the
// D-Bus route against a private bus with a stand-in notification service, and the fallback
// window read back offscreen on the GUI thread, from a worker, and before any application exists.

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QDialog>
#include <QDir>
#include <QImage>
#include <QKeySequence>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QXmlStreamReader>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>

#include "kit/notify/notify.h"
#include "kit/theme/qt/theme_qt.h"
#include "kit/theme/theme.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

// Readable failures for Qt strings.
void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace notify = kit::notify;
namespace theme = kit::theme;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

QString q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// What a toast document holds, as a reader of XML sees it.
struct Toast {
    bool well_formed = false;
    QStringList elements;  // in document order
    QString activation_type, launch, binding_template;
    QStringList texts;
};

Toast read_toast(const QByteArray& xml) {
    Toast toast;
    QXmlStreamReader reader(xml);
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement) {
            continue;
        }
        const QString name = reader.name().toString();
        toast.elements << name;
        if (name == QLatin1String("toast")) {
            toast.activation_type = reader.attributes().value("activationType").toString();
            toast.launch = reader.attributes().value("launch").toString();
        } else if (name == QLatin1String("binding")) {
            toast.binding_template = reader.attributes().value("template").toString();
        } else if (name == QLatin1String("text")) {
            toast.texts << reader.readElementText();
        }
    }
    toast.well_formed = !reader.hasError();
    return toast;
}

// The document a toast script carries, decoded as PowerShell would decode it.
QByteArray xml_in_script(const std::string& script) {
    static const QRegularExpression data(QStringLiteral("\\$data = '([A-Za-z0-9+/=]*)'"));
    const auto match = data.match(q(script));
    return match.hasMatch() ? QByteArray::fromBase64(match.captured(1).toLatin1()) : QByteArray();
}

using test::ScopedEnv;

// ---- toast text ------------------------------------------------------------------------------

TEST(ToastText, EscapesTheFourCharactersAmpersandFirstAndKeepsTheApostrophe) {
    struct Row {
        const char* label;
        std::string_view in, out;
    } rows[] = {
        {"plain", "TLS certificate expires in 3 day(s).", "TLS certificate expires in 3 day(s)."},
        {"all four", R"(a&b<c>d"e'f)", "a&amp;b&lt;c&gt;d&quot;e'f"},
        {"an entity is escaped again", "&lt;", "&amp;lt;"},
        {"empty", "", ""},
        {"non-ASCII untouched", "caf\xC3\xA9 \xE2\x84\xA2", "caf\xC3\xA9 \xE2\x84\xA2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(notify::_xml_escape(row.in), row.out);
    }
}

TEST(ToastText, DocumentHasTheFixedShapeAndCarriesTheTextsUnchanged) {
    const std::string title = R"(Tidemark: $(Get-Date) `n "quoted" 'single' <b>&amp;</b>)";
    const std::string body = "caf\xC3\xA9 (expires) ; %TEMP% $env:USERNAME";
    const std::string launch = "https://norvane.example/tools?a=1&b=\"2\"";
    const Toast toast =
        read_toast(QByteArray::fromStdString(notify::toast_xml(title, body, launch)));
    ASSERT_TRUE(toast.well_formed);
    EXPECT_EQ(toast.elements, QStringList({"toast", "visual", "binding", "text", "text"}));
    EXPECT_EQ(toast.activation_type, "protocol");
    EXPECT_EQ(toast.launch, q(launch));
    EXPECT_EQ(toast.binding_template, "ToastGeneric");
    EXPECT_EQ(toast.texts, QStringList({q(title), q(body)}));
}

TEST(ToastText, LimitsCountCharactersBeforeEscaping) {
    const std::string e_acute = "\xC3\xA9";
    std::string many_e_acute;
    for (int i = 0; i < 130; ++i) {
        many_e_acute += e_acute;
    }
    struct Row {
        const char* label;
        std::string title, body;
        QString title_shown, body_shown;
    } rows[] = {
        {"at the limits", std::string(120, 't'), std::string(300, 'b'), QString(120, 't'),
         QString(300, 'b')},
        {"one past the limits", std::string(121, 't'), std::string(301, 'b'), QString(120, 't'),
         QString(300, 'b')},
        {"ampersands count one each", std::string(121, '&'), "b", QString(120, '&'), "b"},
        {"quotes count one each", "t", std::string(301, '"'), "t", QString(300, '"')},
        {"characters, not bytes", many_e_acute, "b", QString(120, QChar(0xE9)), "b"},
        {"the cut right after an ampersand", std::string(119, 't') + "&&", "b",
         QString(119, 't') + "&", "b"},
        {"the cut right after a less-than sign", "t", std::string(299, 'b') + "<<", "t",
         QString(299, 'b') + "<"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const Toast toast =
            read_toast(QByteArray::fromStdString(notify::toast_xml(row.title, row.body, "x")));
        ASSERT_TRUE(toast.well_formed);
        EXPECT_EQ(toast.texts, QStringList({row.title_shown, row.body_shown}));
    }
}

// Text from a hand-edited file can hold what XML 1.0 forbids: it is dropped (before the limits
// are counted), so the document still parses; tab and line ends are allowed and stay.
TEST(ToastText, CharactersXmlCannotCarryAreDropped) {
    struct Row {
        const char* label;
        std::string in;
        QString shown;
    } rows[] = {
        {"escape and bell",
         "a\x1b]0;owned\x07"
         "b",
         "a]0;ownedb"},
        {"NUL, vertical tab, form feed",
         std::string("a\0b\x0b\x0c"
                     "c",
                     6),
         "abc"},
        {"tab and line ends stay", "a\tb\nc", "a\tb\nc"},
        {"U+FFFE and U+FFFF",
         "a\xEF\xBF\xBE\xEF\xBF\xBF"
         "b",
         "ab"},
        {"U+FFFD stays",
         "a\xEF\xBF\xBD"
         "b",
         QString("a") + QChar(0xFFFD) + "b"},
        {"bytes that are no UTF-8",
         "a\xFF\xC0\xAF\xED\xA0\x80"
         "b",
         "ab"},
        {"DEL and C1 are characters in XML 1.0",
         "a\x7F\xC2\x85"
         "b",
         QString("a") + QChar(0x7F) + QChar(0x85) + "b"},
        {"letters beyond the BMP", "\xF0\x9F\x94\x92", QString::fromUtf8("\xF0\x9F\x94\x92")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const Toast toast =
            read_toast(QByteArray::fromStdString(notify::toast_xml(row.in, row.in, "x")));
        ASSERT_TRUE(toast.well_formed);
        EXPECT_EQ(toast.texts, QStringList({row.shown, row.shown}));
    }
    const Toast launch = read_toast(QByteArray::fromStdString(
        notify::toast_xml("t", "b", "https://x.example/\x1b[2J\xEF\xBF\xBF?a=1&b=2")));
    ASSERT_TRUE(launch.well_formed);
    EXPECT_EQ(launch.launch, "https://x.example/[2J?a=1&b=2");
    const Toast dropped = read_toast(QByteArray::fromStdString(
        notify::toast_xml(std::string(20, '\x01') + std::string(121, 't'), "b", "x")));
    EXPECT_EQ(dropped.texts, QStringList({QString(120, 't'), "b"})) << "dropped before the cut";
}

TEST(ToastText, ScriptIsAsciiRunsTheStepsInOrderAndCarriesTheDocumentAsData) {
    const std::string xml = notify::toast_xml("$(evil) caf\xC3\xA9 \xF0\x9F\x94\x92", "`b`", "x");
    const std::string script = notify::toast_script(xml);
    for (char c : script) {
        ASSERT_LT(static_cast<unsigned char>(c), 0x80) << "a byte outside ASCII";
    }
    EXPECT_EQ(script.find("evil"), std::string::npos);
    EXPECT_EQ(xml_in_script(script), QByteArray::fromStdString(xml));

    const std::string steps[] = {
        "$ErrorActionPreference = 'Stop'",
        "[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, "
        "ContentType = WindowsRuntime]",
        "[Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom.XmlDocument, "
        "ContentType = WindowsRuntime]",
        "Windows.Data.Xml.Dom.XmlDocument",
        ".LoadXml(",
        "Windows.UI.Notifications.ToastNotification]::new(",
        "CreateToastNotifier('" + std::string(notify::APP_ID) + "')",
        ".Show(",
        "Write-Output '" + std::string(notify::TOAST_SHOWN) + "'",
    };
    std::size_t at = 0;
    for (const std::string& step : steps) {
        SCOPED_TRACE(step);
        const std::size_t found = script.find(step, at);
        ASSERT_NE(found, std::string::npos);
        at = found + step.size();
    }
}

// ---- the PowerShell route ----------------------------------------------------------------------

// A stand-in `powershell` first on PATH: it records its arguments (one a line), a copy of the
// script it was given and its process id, then does what the file "mode" says: "0" (the script's
// line that the toast was handed over, then success), another exit status, "silent" (success
// without that line, as a stub PowerShell), "other" (success with other words), "hang", or
// "flood" (a megabyte on each output, then the line and success).
class PowerShellRoute : public ::testing::Test {
  protected:
    void SetUp() override {
        const fs::path program = dir.write("bin/powershell", R"(#!/bin/sh
here="$(dirname "$0")/.."
printf '%s\n' "$@" > "$here/args"
for last in "$@"; do :; done
cp "$last" "$here/script.ps1"
echo $$ > "$here/pid"
mode=$(cat "$here/mode")
case "$mode" in
  0) printf 'tidemark-toast-shown\r\n'; exit 0 ;;
  silent) exit 0 ;;
  other) printf 'WARNING: tidemark-toast-shown later\r\n'; exit 0 ;;
  hang) exec sleep 60 ;;
  flood) head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2
         printf '\ntidemark-toast-shown\r\n'; exit 0 ;;
  *) printf 'tidemark-toast-shown\r\n'; exit "$mode" ;;
esac
)");
        fs::permissions(program, fs::perms::owner_all);
        fs::create_directories(dir / TMP);
        set_mode("0");
        env.set("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
        env.set("TMPDIR", (dir / TMP).string());
    }

    // A temporary folder whose path a shell or a careless quoting would split or garble.
    static constexpr const char* TMP = "temp folder \xC3\xA9";

    void set_mode(std::string_view mode) const { dir.write("mode", mode); }
    QStringList args() const {
        return q(test::read_file(dir / "args")).split('\n', Qt::SkipEmptyParts);
    }
    std::string script() const { return test::read_file(dir / "script.ps1"); }
    bool temp_folder_empty() const { return fs::is_empty(dir / TMP); }

    test::TempDir dir;
    ScopedEnv env;
};

TEST_F(PowerShellRoute, RunsTheScriptWithTheFixedArgumentsAndRemovesIt) {
    ASSERT_TRUE(
        notify::detail::powershell_toast("Tidemark: heads up", "TLS certificate expires", "x"));
    const QStringList given = args();
    ASSERT_EQ(given.size(), 6);
    EXPECT_EQ(given.mid(0, 5), QStringList({"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                            "Bypass", "-File"}));
    const QString path = given[5];
    EXPECT_TRUE(path.startsWith(q((dir / TMP).string() + "/"))) << path.toStdString();
    EXPECT_TRUE(path.endsWith(".ps1"));
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_TRUE(temp_folder_empty());

    const Toast toast = read_toast(xml_in_script(script()));
    ASSERT_TRUE(toast.well_formed);
    EXPECT_EQ(toast.texts, QStringList({"Tidemark: heads up", "TLS certificate expires"}));
}

TEST_F(PowerShellRoute, EachToastGetsAFileOfItsOwn) {
    ASSERT_TRUE(notify::detail::powershell_toast("one", "b", "x"));
    const QString first = args().value(5);
    ASSERT_TRUE(notify::detail::powershell_toast("two", "b", "x"));
    EXPECT_NE(args().value(5), first);
}

TEST_F(PowerShellRoute, HostileTextIsNeverEvaluatedAndArrivesUnchanged) {
    const std::string marker = (dir / "marker").string();
    const std::string title = "$(touch " + marker + ") `touch " + marker + "`";
    const std::string body = "\"; touch " + marker + "; echo \"' %COMSPEC% $env:TEMP ${x} @(1) " +
                             "(Get-Item .) & < > \" '\nline two\r\n\xE2\x84\xA2";
    const std::string launch = "https://x.example/?q=$(touch " + marker + ")";
    ASSERT_TRUE(notify::detail::powershell_toast(title, body, launch));
    EXPECT_FALSE(fs::exists(marker));
    const std::string recorded = script();
    EXPECT_EQ(recorded.find("touch"), std::string::npos);
    const Toast toast = read_toast(xml_in_script(recorded));
    ASSERT_TRUE(toast.well_formed);
    // An XML reader turns CR LF into LF; everything else arrives character for character.
    EXPECT_EQ(toast.texts, QStringList({q(title), q(body).replace("\r\n", "\n")}));
    EXPECT_EQ(toast.launch, q(launch));
}

TEST_F(PowerShellRoute, OnlyStatusZeroWithTheHandedOverLineCountsAsShown) {
    struct Row {
        const char* mode;
        bool shown;
    } rows[] = {{"0", true},     {"1", false},      {"255", false},
                {"flood", true}, {"silent", false}, {"other", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        set_mode(row.mode);
        EXPECT_EQ(notify::detail::powershell_toast("t", "b", "x"), row.shown);
        EXPECT_TRUE(temp_folder_empty());
    }
}

TEST_F(PowerShellRoute, AChildPastTheWaitIsEndedAndCountsAsNotShown) {
    set_mode("hang");
    EXPECT_FALSE(notify::detail::powershell_toast("t", "b", "x", 300ms));
    const int pid = std::stoi(test::read_file(dir / "pid"));
    EXPECT_NE(::kill(pid, 0), 0) << "the stand-in is still running";
    EXPECT_TRUE(temp_folder_empty());
}

// Only PATH counts: a `powershell` in the folder the program runs in is never started.
TEST_F(PowerShellRoute, APowerShellOutsideThePathIsNeverRun) {
    const fs::path planted = dir.write("cwd/powershell", "#!/bin/sh\ntouch \"$0.ran\"\nexit 0\n");
    fs::permissions(planted, fs::perms::owner_all);
    env.set("PATH", (dir / TMP).string());
    const auto before = fs::current_path();
    fs::current_path(dir / "cwd");
    const bool shown = notify::detail::powershell_toast("t", "b", "x");
    fs::current_path(before);
    EXPECT_FALSE(shown);
    EXPECT_FALSE(fs::exists(dir / "cwd" / "powershell.ran"));
}

TEST_F(PowerShellRoute, NoPowerShellOrNoTemporaryFolderCountsAsNotShown) {
    env.set("PATH", (dir / TMP).string());
    EXPECT_FALSE(notify::detail::powershell_toast("t", "b", "x"));
    EXPECT_TRUE(temp_folder_empty());

    env.set("TMPDIR", (dir / "no such folder").string());
    EXPECT_FALSE(notify::detail::powershell_toast("t", "b", "x"));
}

// ---- the D-Bus route -------------------------------------------------------------------------

// A private session bus: a dbus-daemon of its own with the policy of a desktop session bus and
// no service directories, so no notification service of the machine is started in the
// stand-in's place.
class PrivateBus {
  public:
    PrivateBus() {
        const fs::path config = dir.write(
            "bus.conf", "<busconfig><type>session</type><listen>unix:dir=" + dir.path().string() +
                            "</listen><auth>EXTERNAL</auth>"
                            "<policy context=\"default\">"
                            "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                            "<allow eavesdrop=\"true\"/>"
                            "<allow own=\"*\"/></policy></busconfig>");
        daemon.start("dbus-daemon",
                     {"--nofork", "--print-address", "--config-file=" + q(config.string())});
        while (!daemon.canReadLine() && daemon.waitForReadyRead(10000)) {
        }
        address = QString::fromUtf8(daemon.readLine()).trimmed();
    }
    ~PrivateBus() {
        daemon.kill();
        daemon.waitForFinished();
    }
    test::TempDir dir;
    QProcess daemon;
    QString address;
};

// A stand-in for org.freedesktop.Notifications that answers with an id, with an error, or not
// at all, and keeps what it was sent. It answers from a thread of its own, since the caller
// blocks the thread it calls from.
class StandInService {
  public:
    enum class Answer { id, error, none };

    StandInService(const QString& address, Answer answer, QStringList capabilities = {})
        : object_(std::make_unique<Object>(answer, std::move(capabilities))),
          bus_(QDBusConnection::connectToBus(address, QStringLiteral("stand-in"))) {
        thread_.start();
        object_->moveToThread(&thread_);
        bus_.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), object_.get());
        registered = bus_.registerService(QStringLiteral("org.freedesktop.Notifications"));
    }
    StandInService(const StandInService&) = delete;
    StandInService& operator=(const StandInService&) = delete;
    ~StandInService() {
        bus_.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
        bus_ = QDBusConnection(QString());
        QDBusConnection::disconnectFromBus(QStringLiteral("stand-in"));
        thread_.quit();
        thread_.wait();
    }

    QVariantList received() {
        std::lock_guard lock(object_->mutex);
        return object_->received;
    }

    bool registered = false;

  private:
    struct Object : QDBusVirtualObject {
        Object(Answer a, QStringList c) : answer(a), capabilities(std::move(c)) {}
        QString introspect(const QString&) const override { return {}; }
        bool handleMessage(const QDBusMessage& message,
                           const QDBusConnection& connection) override {
            if (message.member() == QLatin1String("GetCapabilities")) {
                connection.send(message.createReply(QVariant(capabilities)));
            } else if (message.member() == QLatin1String("Notify")) {
                std::lock_guard lock(mutex);
                received = message.arguments();
                if (answer == Answer::id) {
                    connection.send(message.createReply(QVariant::fromValue(7U)));
                } else if (answer == Answer::error) {
                    connection.send(message.createErrorReply(
                        QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                        QStringLiteral("refused")));
                }
            }
            return true;
        }
        const Answer answer;
        const QStringList capabilities;
        std::mutex mutex;
        QVariantList received;
    };

    QThread thread_;
    std::unique_ptr<Object> object_;
    QDBusConnection bus_;
};

class DBusRoute : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(bus.address.isEmpty()) << "dbus-daemon gave no address";
        env.set("DBUS_SESSION_BUS_ADDRESS", bus.address.toStdString());
        env.unset("XDG_RUNTIME_DIR");
    }
    PrivateBus bus;
    ScopedEnv env;
};

TEST_F(DBusRoute, ShownWhenTheServiceAnswersWithAnId) {
    StandInService service(bus.address, StandInService::Answer::id);
    ASSERT_TRUE(service.registered);
    const std::string title(200, 'T');
    EXPECT_TRUE(notify::detail::dbus_toast(title, "a & b <c>", 5s));
    const QVariantList got = service.received();
    ASSERT_EQ(got.size(), 8);
    EXPECT_EQ(got[3].toString(), q(title)) << "the whole title, not the toast's cut";
    EXPECT_EQ(got[4].toString(), "a & b <c>");
    EXPECT_EQ(got[7].toInt(), -1);
}

TEST_F(DBusRoute, ABodyForAServerThatTakesMarkupIsEscaped) {
    StandInService service(bus.address, StandInService::Answer::id, {"body", "body-markup"});
    ASSERT_TRUE(notify::detail::dbus_toast("t", "a & b <c>", 5s));
    EXPECT_EQ(service.received().value(4).toString(), "a &amp; b &lt;c&gt;");
}

TEST_F(DBusRoute, NotShownOnAnErrorNoServiceOrNoAnswerInTime) {
    {
        StandInService service(bus.address, StandInService::Answer::error);
        EXPECT_FALSE(notify::detail::dbus_toast("t", "b", 5s));
        EXPECT_EQ(service.received().size(), 8);
    }
    EXPECT_FALSE(notify::detail::dbus_toast("t", "b", 5s)) << "nobody owns the name";
    StandInService service(bus.address, StandInService::Answer::none);
    EXPECT_FALSE(notify::detail::dbus_toast("t", "b", 300ms));
}

TEST_F(DBusRoute, SendsTheUrgencyHintAsAByte) {
    StandInService service(bus.address, StandInService::Answer::id);
    const struct {
        const char* label;
        std::optional<notify::Urgency> urgency;
        uchar sent;
    } rows[] = {{"unsaid: normal", std::nullopt, 1},
                {"normal", notify::Urgency::normal, 1},
                {"critical", notify::Urgency::critical, 2}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        ASSERT_TRUE(row.urgency ? notify::detail::dbus_toast("t", "b", 5s, *row.urgency)
                                : notify::detail::dbus_toast("t", "b", 5s));
        const QVariant hints = service.received().value(6);
        ASSERT_TRUE(hints.canConvert<QDBusArgument>());
        const auto map = qdbus_cast<QVariantMap>(hints.value<QDBusArgument>());
        EXPECT_EQ(map.keys(), QStringList{"urgency"});
        const QVariant urgency = map.value("urgency");
        EXPECT_EQ(urgency.metaType(), QMetaType::fromType<uchar>()) << "a byte, not an integer";
        EXPECT_EQ(urgency.value<uchar>(), row.sent);
    }
}

TEST(DBusRouteWithoutBus, NotShownWhenNoSessionBusCanBeReached) {
    ScopedEnv env;
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tidemark-bus");
    EXPECT_FALSE(notify::detail::dbus_toast("t", "b", 1s));
    env.unset("DBUS_SESSION_BUS_ADDRESS");
    env.unset("XDG_RUNTIME_DIR");
    EXPECT_FALSE(notify::detail::dbus_toast("t", "b", 1s));
}

// ---- the fallback window ---------------------------------------------------------------------

QWidget* open_alert() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->objectName() == QLatin1String("alert") && window->isVisible()) {
            return window;
        }
    }
    return nullptr;
}

// Runs `inspect` on the alert window once the event loop that waits for it has it up, then
// presses "Close"; a missing window fails the test instead of leaving it waiting.
void when_alert_is_up(std::function<void(QWidget*)> inspect) {
    QTimer::singleShot(0, qApp, [inspect = std::move(inspect)] {
        QPointer<QWidget> window = open_alert();
        if (window == nullptr) {
            ADD_FAILURE() << "no alert window is showing";
            return;
        }
        inspect(window);
        if (window == nullptr) {
            return;  // the inspection closed it, and it is gone
        }
        if (auto* close = window->findChild<QPushButton*>("close")) {
            // Through the window system, as a user's click comes, so a window that a modal
            // dialog blocks does not get it.
            QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {},
                              close->mapTo(window, close->rect().center()));
        }
        if (window != nullptr && window->isVisible()) {
            ADD_FAILURE() << "pressing Close left the window open";
            window->close();
        }
    });
}

void expect_font(const QWidget* widget, const theme::Font& font) {
    const QFont expected = theme::qfont(font);
    EXPECT_EQ(widget->font().families(), expected.families());
    EXPECT_EQ(widget->font().pointSize(), font.size);
    EXPECT_EQ(widget->font().bold(), font.bold);
}

bool holds_colour(const QImage& image, std::string_view colour) {
    const QRgb wanted = theme::qcolor(colour).rgb();
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if ((image.pixel(x, y) & 0xFFFFFF) == (wanted & 0xFFFFFF)) {
                return true;
            }
        }
    }
    return false;
}

TEST(FallbackWindow, DrawsTitleBodyAndCloseAsDescribed) {
    const std::string title = "Tidemark: action needed <b>&amp;</b> " + std::string(20, 'x') +
                              " and more words to wrap the heading onto a second line";
    std::string body = R"(Body with "quotes" & <tags> and $(dollars) )";
    for (int i = 0; i < 30; ++i) {
        body += "word" + std::to_string(i) + " ";
    }
    bool inspected = false;
    when_alert_is_up([&](QWidget* window) {
        inspected = true;
        EXPECT_EQ(window->windowTitle(), q(title));
        EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
        auto* heading = window->findChild<QLabel*>("title");
        auto* text = window->findChild<QLabel*>("body");
        auto* close = window->findChild<QPushButton*>("close");
        ASSERT_TRUE(heading && text && close);

        EXPECT_EQ(heading->text(), q(title)) << "whole and unescaped";
        EXPECT_EQ(text->text(), q(body));
        EXPECT_EQ(heading->textFormat(), Qt::PlainText);
        EXPECT_EQ(close->text(), "Close");
        expect_font(heading, theme::FONT_H);
        expect_font(text, theme::FONT);
        expect_font(close, theme::FONT_B);
        EXPECT_EQ(heading->palette().color(QPalette::WindowText), theme::qcolor(theme::AMBER));
        EXPECT_EQ(text->palette().color(QPalette::WindowText), theme::qcolor(theme::INK_2));

        // Wrapped at 460 pixels, with the spaces around each part and everything centred.
        EXPECT_LE(heading->width(), 460);
        EXPECT_GT(heading->width(), 400);
        EXPECT_LE(text->width(), 460);
        EXPECT_GT(heading->height(), heading->fontMetrics().height());
        EXPECT_EQ(heading->y(), 20);
        EXPECT_EQ(text->y(), heading->geometry().bottom() + 1 + 6);
        EXPECT_EQ(close->y(), text->geometry().bottom() + 1 + 16);
        EXPECT_EQ(window->height(), close->geometry().bottom() + 1 + 20);
        const int widest = std::max({heading->width() + 44, text->width() + 44, close->width()});
        EXPECT_EQ(window->width(), widest);
        for (QWidget* part : {static_cast<QWidget*>(heading), static_cast<QWidget*>(text),
                              static_cast<QWidget*>(close)}) {
            EXPECT_LE(std::abs(part->x() * 2 + part->width() - window->width()), 1);
        }
        // 18 pixels either side of the label's extent as the button itself measures it: with
        // fractional glyph advances that is a pixel more than the rounded advance of the word.
        const QFontMetrics button_metrics(close->font());
        EXPECT_EQ(close->width(),
                  button_metrics.size(Qt::TextShowMnemonic, QStringLiteral("Close")).width() + 36);

        const QImage shot = window->grab().toImage();
        EXPECT_EQ(shot.pixelColor(1, 1), theme::qcolor(theme::GROUND));
        EXPECT_EQ(shot.pixelColor(close->x() + 2, close->y() + 2), theme::qcolor(theme::BLUE));
        EXPECT_TRUE(holds_colour(heading->grab().toImage(), theme::AMBER));
        EXPECT_TRUE(holds_colour(text->grab().toImage(), theme::INK_2));
        EXPECT_TRUE(holds_colour(close->grab().toImage(), "#FFFFFF"));
    });
    notify::fallback_window(title, body);
    EXPECT_TRUE(inspected);
    EXPECT_EQ(open_alert(), nullptr);
}

TEST(FallbackWindow, AWordLongerThanTheWrapIsNotClipped) {
    const std::string host(300, 'h');
    when_alert_is_up([&](QWidget* window) {
        auto* text = window->findChild<QLabel*>("body");
        ASSERT_TRUE(text);
        EXPECT_GE(text->width(), text->fontMetrics().horizontalAdvance(q(host)));
    });
    notify::fallback_window("t", host);
}

TEST(FallbackWindow, ReturnEnterAndEscapeCloseItAsCloseDoes) {
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        SCOPED_TRACE(QKeySequence(key).toString().toStdString());
        when_alert_is_up([&](QWidget* shown) {
            QPointer<QWidget> window = shown;
            EXPECT_TRUE(QTest::qWaitForWindowActive(window));
            // Through the window system to the widget with the focus, as a key press comes.
            QTest::keyClick(window->windowHandle(), key);
            EXPECT_TRUE(window == nullptr || !window->isVisible());
        });
        notify::fallback_window("Tidemark: heads up", "body");
        EXPECT_EQ(open_alert(), nullptr);
    }
}

// Where the alert comes up: centred on the screen of the program's window, or on the primary
// screen when it shows none. A second screen exists only in a run of its own, so this test runs
// itself again on a virtual desktop of two screens side by side.
TEST(FallbackWindow, ComesUpCentredOnTheScreenOfTheMainWindow) {
    const auto centred_on = [](const QScreen* screen) {
        QRect where;
        when_alert_is_up([&](QWidget* window) { where = window->frameGeometry(); });
        notify::fallback_window("Tidemark: heads up", "TLS certificate expires in 12 day(s).");
        const QRect area = screen->availableGeometry();
        EXPECT_TRUE(area.contains(where)) << where.x() << "," << where.y();
        const auto middle = [](int from, int length) { return from + length / 2.0; };
        EXPECT_LE(std::abs(middle(where.x(), where.width()) - middle(area.x(), area.width())), 1);
        EXPECT_LE(std::abs(middle(where.y(), where.height()) - middle(area.y(), area.height())), 1);
    };
    const QList<QScreen*> screens = QGuiApplication::screens();
    if (screens.size() >= 2) {
        QWidget main;
        main.setWindowTitle("main");
        main.resize(300, 200);
        main.move(screens[1]->geometry().topLeft() + QPoint(40, 40));
        main.show();
        ASSERT_EQ(main.screen(), screens[1]);
        centred_on(screens[1]);
        return;
    }
    if (qEnvironmentVariable("QT_QPA_PLATFORM").contains("configfile")) {
        FAIL() << "the desktop of two screens did not come up";
    }
    {
        SCOPED_TRACE("one screen, no main window");
        centred_on(QGuiApplication::primaryScreen());
    }
    const test::TempDir dir;
    const auto config = dir.write("screens.json", R"({"screens": [
        {"name": "left", "x": 0, "y": 0, "width": 1024, "height": 768},
        {"name": "right", "x": 1024, "y": 0, "width": 1280, "height": 1024}]})");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen:configfile=" + q(config.string()));
    QProcess again;
    again.setProcessEnvironment(env);
    again.setProcessChannelMode(QProcess::MergedChannels);
    again.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=FallbackWindow.ComesUpCentredOnTheScreenOfTheMainWindow"});
    ASSERT_TRUE(again.waitForFinished(60000));
    const std::string out = again.readAll().toStdString();
    EXPECT_EQ(again.exitCode(), 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// ---- alert -------------------------------------------------------------------------------------

class Alert : public DBusRoute {};

TEST_F(Alert, AShownToastOpensNoWindow) {
    StandInService service(bus.address, StandInService::Answer::id);
    bool window_seen = false;
    QTimer::singleShot(0, qApp, [&] {
        if (QWidget* window = open_alert()) {
            window_seen = true;
            window->close();
        }
    });
    notify::alert("Tidemark: heads up", "TLS certificate expires in 12 day(s).");
    QCoreApplication::processEvents();
    EXPECT_FALSE(window_seen);
    EXPECT_EQ(service.received().value(3).toString(), "Tidemark: heads up");
}

TEST_F(Alert, PassesTheUrgencyToTheToast) {
    StandInService service(bus.address, StandInService::Answer::id);
    notify::alert("Tidemark: action needed", "b", notify::LAUNCH, notify::Urgency::critical);
    const QVariant hints = service.received().value(6);
    EXPECT_EQ(qdbus_cast<QVariantMap>(hints.value<QDBusArgument>()).value("urgency").value<uchar>(),
              2);
}

TEST_F(Alert, AToastNotShownFallsBackToTheWindowWithTheWholeText) {
    StandInService service(bus.address, StandInService::Answer::error);
    const std::string body(400, 'b');
    QString shown;
    when_alert_is_up([&](QWidget* window) { shown = window->findChild<QLabel*>("body")->text(); });
    notify::alert("Tidemark: action needed", body);
    EXPECT_EQ(shown, q(body));
}

TEST(FallbackWindow, TakesClicksAboveAModalDialog) {
    QDialog dialog;
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.show();
    when_alert_is_up([](QWidget*) {});
    notify::fallback_window("Tidemark: test notification", "body");
}

// The check pass's road: alert on its worker, the toast refused, the window on the GUI thread.
TEST_F(Alert, AWorkerWaitsUntilTheUserClosesTheWindow) {
    StandInService service(bus.address, StandInService::Answer::error);
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        notify::alert("From a worker", "body");
        returned = true;
    });
    QWidget* window = nullptr;
    const bool up = QTest::qWaitFor([&] { return (window = open_alert()) != nullptr; }, 10000);
    EXPECT_TRUE(up);
    EXPECT_FALSE(returned) << "returned while the window was open";
    if (up) {
        EXPECT_EQ(window->windowTitle(), "From a worker");
        EXPECT_EQ(window->thread(), qApp->thread());
        window->close();  // the title bar's close control
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return returned.load(); }, 10000));
    for (QWidget* w : QApplication::topLevelWidgets()) {
        w->close();  // never leave the worker waiting on a failed run
    }
    worker.join();
}

// ---- before any application object exists --------------------------------------------------

TEST(FallbackWindowWithoutApplication, MakesOneOrFailsWithAClearMessage) {
    // A DISPLAY that starts with "/" is the path of the X server's socket to libxcb; a plain file
    // of the test's own is one no server can answer at (a number would reach the machine's).
    const test::TempDir here;
    const std::string nowhere = here.write("X0", "").string();
    struct Row {
        const char* label;
        std::optional<std::string> platform, display, wayland;
        int exit_code;
        std::string says;
    } rows[] = {
        {"offscreen", "offscreen", {}, {}, 0, "shown: Tidemark: heads up on offscreen"},
        {"no display at all", {}, {}, {}, 2, "no display"},
        {"an X display that does not answer", {}, nowhere, {}, 2, "DISPLAY=" + nowhere},
        {"a Wayland socket that is not there",
         {},
         {},
         (here / "wayland-0").string(),
         2,
         "does not answer"},
        {"xcb asked for with no X", "xcb", {}, {}, 2, "\"xcb\" cannot start"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name :
             {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"}) {
            env.remove(name);
        }
        if (row.platform) {
            env.insert("QT_QPA_PLATFORM", q(*row.platform));
        }
        if (row.display) {
            env.insert("DISPLAY", q(*row.display));
        }
        if (row.wayland) {
            env.insert("WAYLAND_DISPLAY", q(*row.wayland));
        }
        QProcess probe;
        probe.setProcessEnvironment(env);
        probe.start(ALERT_PROBE, {"Tidemark: heads up", "TLS certificate expires in 12 day(s)."});
        ASSERT_TRUE(probe.waitForFinished(60000));
        const QString out =
            QString::fromUtf8(probe.readAllStandardOutput() + probe.readAllStandardError());
        EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit) << out.toStdString();
        EXPECT_EQ(probe.exitCode(), row.exit_code) << out.toStdString();
        EXPECT_TRUE(out.contains(QString::fromStdString(row.says))) << out.toStdString();
        if (row.exit_code != 0) {
            EXPECT_TRUE(out.contains("TLS certificate expires in 12 day(s)."))
                << "the alert is not lost";
        }
    }
}

}  // namespace
