// The page itself in Debian's headless chromium, driven through chromedriver by
// page_driver.py: log in, search, play a call until its time advances, see a new call
// appear without a reload, log out; screenshots at phone and desktop sizes. The server
// runs in this test's event loop on a real SQLite store; the driver asks for the new
// call by creating a file, and the test then enters it as the intake would.
#include "WebTestSupport.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

using namespace webtest;

class TestWebPage : public QObject {
    Q_OBJECT
private slots:
    void browser()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("chromedriver")).isEmpty())
            QFAIL("chromedriver is not installed (scripts/install-deps installs chromium-driver)");
        Site site;
        QVERIFY(site.start());
        site.server().users().add(QStringLiteral("sam"), web::Role::Supervisor, QStringLiteral("page-password"));
        // Five seconds of 8 kHz 16-bit sound for the call that is played.
        site.addCall(QStringLiteral("13812345678"), QStringLiteral("张伟"), 5, 80044);
        for (int i = 0; i < 12; ++i)
            site.addCall(QStringLiteral("1390000%1").arg(1000 + i), QStringLiteral("李%1").arg(i), 30 + i);
        site.server().callsChanged();

        const QString signal = site.folder() + QStringLiteral("/upload-now");
        const QString shots = qEnvironmentVariable("KORVEL_SCREENSHOTS", site.folder() + QStringLiteral("/shots"));
        QProcess driver;
        driver.setProcessChannelMode(QProcess::MergedChannels);
        driver.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral(KORVEL_SOURCE_DIR "/tests/web/page_driver.py"), site.url(QStringLiteral("/")),
                      QStringLiteral("sam"), QStringLiteral("page-password"), shots, QStringLiteral("touch"), signal});
        bool uploaded = false;
        QElapsedTimer clock;
        clock.start();
        while (driver.state() != QProcess::NotRunning && clock.elapsed() < 180000) {
            QTest::qWait(50);
            if (!uploaded && QFileInfo::exists(signal)) {
                uploaded = true;
                site.addCall(QStringLiteral("17700001234"), QStringLiteral("新上传"), 7);
                site.server().callsChanged();
            }
        }
        if (driver.state() != QProcess::NotRunning) {
            driver.kill();
            driver.waitForFinished();
        }
        const QString out = QString::fromUtf8(driver.readAll());
        qInfo().noquote() << out;
        QCOMPARE(driver.exitCode(), 0);
        QVERIFY(uploaded);
        for (const char* step : {"login: ok", "search: ok", "play: ok", "live: ok", "stats: ok", "logout: ok"})
            QVERIFY2(out.contains(QLatin1String(step)), step);
        for (const char* shot : {"web-phone-calls.png", "web-desktop-calls.png", "web-desktop-stats.png"})
            QVERIFY(QFileInfo(shots + u'/' + QLatin1String(shot)).size() > 1000);
    }
};

QTEST_GUILESS_MAIN(TestWebPage)
#include "test_web_page.moc"
