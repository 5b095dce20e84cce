#include "common/Error.h"
#include "common/Text.h"

#include <QTest>

class TestText : public QObject {
    Q_OBJECT
private slots:
    void durationText_data()
    {
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        QTest::newRow("0") << "0" << "0:0";
        QTest::newRow("5") << "5" << "0:5";
        QTest::newRow("65") << "65" << "1:5";
        QTest::newRow("95") << "95" << "1:35";
        QTest::newRow("3600") << "3600" << "60:0";
        QTest::newRow("-65") << "-65" << "-1:-5";
        QTest::newRow("+7") << "+7" << "0:7";
    }
    void durationText()
    {
        QFETCH(QString, in);
        QFETCH(QString, out);
        QCOMPARE(DurationText(in), out);
    }
    void durationTextRejects_data()
    {
        QTest::addColumn<QString>("in");
        QTest::newRow("empty") << "";
        QTest::newRow("x") << "x";
        QTest::newRow("space") << " 5";
        QTest::newRow("sign only") << "-";
        QTest::newRow("overflow") << "2147483648";
        QTest::newRow("dot") << "95.";
    }
    void durationTextRejects()
    {
        QFETCH(QString, in);
        try {
            DurationText(in);
            QFAIL("no error");
        } catch (const ConversionError& e) {
            QCOMPARE(e.message(), u'"' + in + "\" is an invalid integer");
        }
    }
};

QTEST_GUILESS_MAIN(TestText)
#include "test_text.moc"
