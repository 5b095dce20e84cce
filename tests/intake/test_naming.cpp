/*
 * Checks, without files or network, how an uploaded file's name is reduced, classified, parsed and
 * judged before it becomes a path. Qt Test runs each check once per row of the function that bears
 * its name plus _data, and QFETCH reads the row's columns by their names, so column names and
 * types must agree in both. The checks share only the constant folder, so they can run alone or in
 * any order. Several rules span checks: what makes a name usable depends on where the parser would
 * file it, and temporary names must be recognised and also refused as uploads.
 */
#include "common/Text.h"
#include "intake/UploadNaming.h"

#include <QTest>

using O = RecordingNameOutcome;
// Needed to carry the outcome in a test column, since addColumn and QFETCH go through Qt's
// meta-type system. It has to stand at global scope, ahead of the first use as a column type.
Q_DECLARE_METATYPE(RecordingNameOutcome)

namespace {
// The final slash matters: expected paths below are plain concatenations, such as kFolder +
// "2026-03-05" + "/" + name.
const QString kFolder = QStringLiteral("/srv/rec/");
}

// Only private slots are run as tests. A slot that calls QFETCH needs its _data partner, or it has
// no row to read from.
class TestNaming : public QObject {
    Q_OBJECT
private slots:
    // The name is what follows the last separator of either kind, so in the mixed row "a/b\c" the
    // backslash, being last, decides and gives "c".
    void uploadNameOf_data()
    {
        QTest::addColumn<QString>("reported");
        QTest::addColumn<QString>("name");
        QTest::newRow("root") << "/report.dat" << "report.dat";
        QTest::newRow("sub folder") << "/sub/report.dat" << "report.dat";
        QTest::newRow("backslash") << "/sub\\a\\x.wav" << "x.wav";
        QTest::newRow("mixed, backslash last") << "a/b\\c" << "c";
        QTest::newRow("bare name") << "x.wav" << "x.wav";
        // A path ending in a separator gives an empty name, not the folder's name;
        // isUsableUploadName then expects that empty name to be refused.
        QTest::newRow("trailing slash") << "/sub/" << "";
        QTest::newRow("empty") << "" << "";
    }
    void uploadNameOf()
    {
        QFETCH(QString, reported);
        QFETCH(QString, name);
        QCOMPARE(UploadNameOf(reported), name);
    }

    // Only the last four characters decide, in either letter case; what stands before them need
    // not be hex digits.
    void isSmsUpload_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("sms");
        QTest::newRow("upper") << "X.DAT" << true;
        QTest::newRow("mixed") << "x.DaT" << true;
        QTest::newRow("report") << "report.dat" << true;
        // Nothing before the extension still counts as an SMS; smsDigits expects such a name to
        // decode to zero bytes.
        QTest::newRow("only ext") << ".dat" << true;
        QTest::newRow("dat then wav") << "x.dat.wav" << false;
        QTest::newRow("wav then dat") << "x.wav.dat" << true;
        QTest::newRow("no dot") << "xdat" << false;
        QTest::newRow("longer ext") << "x.data" << false;
        QTest::newRow("shorter ext") << "x.da" << false;
        // Only ASCII letters fold: fullwidth or accented look-alikes do not count.
        QTest::newRow("fullwidth") << QString::fromUtf8("x.\xEF\xBD\x84\x61t") << false;
        QTest::newRow("recording") << "2026-03-05&14_07_09&I&801&802&Li&95.wav" << false;
    }
    void isSmsUpload()
    {
        QFETCH(QString, name);
        QFETCH(bool, sms);
        QCOMPARE(IsSmsUpload(name), sms);
    }

    // The recording naming cases, one row each; the failure outcomes check their own
    // columns, the parsed ones every field of the call.
    void parseRecordingName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<RecordingNameOutcome>("outcome");
        QTest::addColumn<int>("fieldCount");
        QTest::addColumn<QString>("error");
        // Parsed: date, time, direction, caller, called, name, length, remark, own number.
        QTest::addColumn<QStringList>("call");
        // Fills the columns that belong to the failure outcomes with placeholders; the Parsed
        // branch of the check never compares them.
        auto parsed = [](const char* row, const QString& name, QStringList call) {
            QTest::newRow(row) << name << O::Parsed << 0 << QString() << call;
        };
        // Removing ".wav" leaves seven fields split at "&". Underscores in the time become colons,
        // and direction "I" makes the called number, 802, the own number.
        parsed("incoming", "2026-03-05&14_07_09&I&801&802&Li&95.wav",
               {"2026-03-05", "14:07:09", "I", "801", "802", "Li", "95", "", "802"});
        // With a direction other than "I" the caller, 801, is the own number.
        parsed("outgoing", "2026-03-05&14_07_09&O&801&802&Li&95.wav",
               {"2026-03-05", "14:07:09", "O", "801", "802", "Li", "95", "", "801"});
        // An empty direction is stored as "O", and the own number follows the caller.
        parsed("empty direction", "2026-03-05&14_07_09&&801&802&Li&95.wav",
               {"2026-03-05", "14:07:09", "O", "801", "802", "Li", "95", "", "801"});
        // The stored direction is only the first character, "I", but the own number is chosen by
        // the whole field. "In" is not "I", so it stays with the caller, 801.
        parsed("In is incoming but not own-number I", "2026-03-05&14_07_09&In&801&802&Li&95.wav",
               {"2026-03-05", "14:07:09", "I", "801", "802", "Li", "95", "", "801"});
        // Case is neither folded nor corrected: "i" is stored as it came and does not select the
        // called number.
        parsed("lower-case i", "2026-03-05&14_07_09&i&801&802&Li&95.wav",
               {"2026-03-05", "14:07:09", "i", "801", "802", "Li", "95", "", "801"});
        parsed("every underscore", "2026-03-05&14_07_09_5&O&801&802&Li&95.wav",
               {"2026-03-05", "14:07:09:5", "O", "801", "802", "Li", "95", "", "801"});
        parsed("remark", "2026-03-05&14_07_09&O&801&802&Li&95&callback.wav",
               {"2026-03-05", "14:07:09", "O", "801", "802", "Li", "95", "callback", "801"});
        parsed("fields 9 and 10 ignored", "2026-03-05&14_07_09&O&801&802&Li&95&callback&x&y.wav",
               {"2026-03-05", "14:07:09", "O", "801", "802", "Li", "95", "callback", "801"});
        parsed("trailing & gives no eighth field", "2026-03-05&14_07_09&O&801&802&Li&95&.wav",
               {"2026-03-05", "14:07:09", "O", "801", "802", "Li", "95", "", "801"});
        // Spaces survive in the time, name and remark, both numbers may be empty, and a negative
        // length is accepted. The own number is empty because it copies the empty caller.
        parsed("empty fields kept, nothing trimmed", "2026-03-05& 1_2 &O&&&  &-7& r .wav",
               {"2026-03-05", " 1:2 ", "O", "", "", "  ", "-7", " r ", ""});
        // The length is kept as a number, so the plus sign is gone when it is turned back into
        // text for the comparison.
        parsed("signed length", "2026-03-05&14_07_09&O&801&802&Li&+95.wav",
               {"2026-03-05", "14:07:09", "O", "801", "802", "Li", "95", "", "801"});
        // The upper limit of a signed 32-bit length, 2^31 - 1; the row "length beyond 32 bits" is
        // one higher and must fail.
        parsed("largest 32-bit", "2026-03-05&14_07_09&O&801&802&Li&2147483647.wav",
               {"2026-03-05", "14:07:09", "O", "801", "802", "Li", "2147483647", "", "801"});
        parsed("Chinese name and remark", QString::fromUtf8("2026-03-05&14_07_09&I&801&802&\xE6\x9D\x8E\xE5\x9B\x9B&95&\xE5\x9B\x9E\xE8\xAE\xBF.wav"),
               {"2026-03-05", "14:07:09", "I", "801", "802", QString::fromUtf8("\xE6\x9D\x8E\xE5\x9B\x9B"), "95",
                QString::fromUtf8("\xE5\x9B\x9E\xE8\xAE\xBF"), "802"});
        // Four bytes of UTF-8 are removed: a three-byte character plus the dot is the
        // whole extension.
        parsed("extension of four bytes", QString::fromUtf8("2026-03-05&14_07_09&O&801&802&Li&95.\xE5\xA3\xB0"),
               {"2026-03-05", "14:07:09", "O", "801", "802", "Li", "95", "", "801"});
        // The cut falls inside the character before the last one: it is dropped whole.
        parsed("cut inside a character", QString::fromUtf8("2026-03-05&14_07_09&O&801&802&Li&95&ab\xE5\xA3\xB0\xE5\xA3\xB0"),
               {"2026-03-05", "14:07:09", "O", "801", "802", "Li", "95", "ab", "801"});
        // The first character here takes two UTF-16 units. Both must be kept and the "x" after
        // them dropped; cutting after one unit would leave half a character.
        parsed("surrogate pair as direction", QString::fromUtf8("2026-03-05&14_07_09&\xF0\x9F\x98\x80x&801&802&Li&95.wav"),
               {"2026-03-05", "14:07:09", QString::fromUtf8("\xF0\x9F\x98\x80"), "801", "802", "Li", "95", "", "801"});

        // Four bytes are removed whatever the extension is, so ".opus" leaves its dot behind and
        // the length field reads "95.". The error text quotes that remainder.
        QTest::newRow("five-character extension")
            << "2026-03-05&14_07_09&O&801&802&Li&95.opus" << O::BadField << 0 << "\"95.\" is an invalid integer"
            << QStringList();
        QTest::newRow("letters in the length")
            << "2026-03-05&14_07_09&O&801&802&Li&abc.wav" << O::BadField << 0 << "\"abc\" is an invalid integer"
            << QStringList();
        // An empty field in the middle still counts, so this name has enough fields and fails on
        // its length instead of on the field count.
        QTest::newRow("empty length")
            << "2026-03-05&14_07_09&O&801&802&Li&&r.wav" << O::BadField << 0 << "\"\" is an invalid integer"
            << QStringList();
        QTest::newRow("length beyond 32 bits")
            << "2026-03-05&14_07_09&O&801&802&Li&2147483648.wav" << O::BadField << 0
            << "\"2147483648\" is an invalid integer" << QStringList();
        // Seven fields are the minimum, as the length is the seventh; the remark is optional.
        QTest::newRow("six fields") << "2026-03-05&14_07_09&O&801&802&Li.wav" << O::TooFewFields << 6 << QString()
                                    << QStringList();
        QTest::newRow("one field") << "abc.wav" << O::TooFewFields << 1 << QString() << QStringList();
        // A name shorter than the four bytes to be removed leaves nothing, and nothing counts as 0
        // fields, not as one empty field.
        QTest::newRow("nothing left") << "a.b" << O::TooFewFields << 0 << QString() << QStringList();
        QTest::newRow("exactly four bytes") << ".wav" << O::TooFewFields << 0 << QString() << QStringList();
        QTest::newRow("empty name") << "" << O::TooFewFields << 0 << QString() << QStringList();
        // After the cut the text ends in "&", and the empty piece behind it is not counted: six
        // fields, one short of the minimum.
        QTest::newRow("trailing & before ext") << "a&b&c&d&e&f&.wav" << O::TooFewFields << 6 << QString()
                                               << QStringList();
    }
    // The outcome is compared first, since it decides which members of the result mean something.
    // On failure the path lies directly in the recordings folder and the day folder is empty; when
    // parsed, the path goes through the day folder.
    void parseRecordingName()
    {
        QFETCH(QString, name);
        QFETCH(RecordingNameOutcome, outcome);
        QFETCH(int, fieldCount);
        QFETCH(QString, error);
        QFETCH(QStringList, call);

        const RecordingNameResult r = ParseRecordingName(name, kFolder);
        QCOMPARE(r.outcome, outcome);
        switch (outcome) {
        case O::TooFewFields:
            QCOMPARE(r.fieldCount, fieldCount);
            QCOMPARE(r.path, kFolder + name);
            QVERIFY(r.dayFolder.isEmpty());
            break;
        case O::BadField:
            QCOMPARE(r.error, error);
            QCOMPARE(r.path, kFolder + name);
            QVERIFY(r.dayFolder.isEmpty());
            break;
        case O::Parsed: {
            const TCall& c = r.call;
            // Nine members are flattened into one list so that a single column can hold them. The
            // order must match the lists in the data function, or every parsed row fails.
            QCOMPARE(QStringList({c.Date, c.Time, c.Direction, c.Caller, c.Called, c.Name,
                                  QString::number(c.Length), c.Remark, c.MyNumber}),
                     call);
            QCOMPARE(r.dayFolder, kFolder + c.Date + u'/');
            // The file keeps its full uploaded name, extension included; only the members of the
            // call are rewritten.
            QCOMPARE(c.Path, r.dayFolder + name);
            QCOMPARE(r.path, c.Path);
            break;
        }
        }
    }

    // The recordings folder is used unchanged: no separator is added before the date.
    void recordsFolderIsJoinedAsGiven()
    {
        // The date runs straight on from "rec", so a caller that wants day folders inside the
        // recordings folder must pass it with its final separator.
        const auto r = ParseRecordingName(u"2026-03-05&14_07_09&I&801&802&Li&95.wav", u"/srv/rec");
        QCOMPARE(r.outcome, O::Parsed);
        QCOMPARE(r.dayFolder, QStringLiteral("/srv/rec2026-03-05/"));
        QCOMPARE(r.call.Path, QStringLiteral("/srv/rec2026-03-05/2026-03-05&14_07_09&I&801&802&Li&95.wav"));
    }

    void smsRecordRoundTrip()
    {
        const QString record = QString::fromUtf8("0\t88.5\t2026-03-05\t14:10:00\t802\t801\t\xE4\xBD\xA0\xE5\xA5\xBD");
        const QString name = QString::fromLatin1(record.toUtf8().toHex().toUpper()) + ".dat";
        // The record begins with "0" and a tab, bytes 0x30 and 0x09, hence "3009".
        QVERIFY(name.startsWith("3009"));
        QVERIFY(name.endsWith("E4BDA0E5A5BD.dat"));
        QVERIFY(IsSmsUpload(name));
        QCOMPARE(DecodeSmsName(name), record);
        // Every byte value survives the round trip.
        QByteArray all(256, Qt::Uninitialized);
        for (int i = 0; i < 256; ++i)
            all[i] = char(i);
        // Compared as bytes because the 256 values in a row are not valid UTF-8 and would not
        // survive conversion to a string. The capital extension must be cut off as well.
        QCOMPARE(DecodeSmsBytes(QString::fromLatin1(all.toHex().toUpper()) + ".DAT"), all);
    }

    void smsDigits_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("upper pair") << "4A.dat" << QByteArray("\x4A");
        // A lower-case letter is right in the high position (42*16 = 10*16 mod 256),
        // wrong in the low one: 4*16 + 42 = 106.
        QTest::newRow("lower low digit") << "4a.dat" << QByteArray("\x6A");
        // "a" has the value 97 - 55 = 42, so the byte is 42*16 + 4 = 676, which is 164 or 0xA4
        // modulo 256.
        QTest::newRow("lower high digit") << "a4.dat" << QByteArray("\xA4");
        // "41" gives 0x41, the letter A; the single "4" left over has no partner and adds no byte.
        QTest::newRow("odd digit dropped") << "414.dat" << QByteArray("A");
        QTest::newRow("only extension") << ".dat" << QByteArray();
        QTest::newRow("shorter than extension") << "dat" << QByteArray();
        // Not validated: any character has a value, modulo 256.
        QTest::newRow("non-hex") << "ZZ.dat" << QByteArray(1, char((16 * 35 + 35) & 0xFF));
        // Characters below "0" also count as their code minus 55: -23*16 - 22 = -390, which is 122
        // modulo 256.
        QTest::newRow("below digits") << " !.dat" << QByteArray(1, char((16 * (32 - 55) + (33 - 55)) & 0xFF));
    }
    void smsDigits()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QCOMPARE(DecodeSmsBytes(name), bytes);
    }

    // Each row is one rule of the usable-name check.
    void isUsableUploadName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("usable");
        QTest::newRow("recording") << "2026-03-05&14_07_09&O&801&802&Li&95.wav" << true;
        QTest::newRow("sms") << "3009.dat" << true;
        // Usable does not mean parseable: a name with too few fields is accepted here, and the
        // parser gives it a path directly in the recordings folder.
        QTest::newRow("too few fields is still usable") << "abc.wav" << true;
        QTest::newRow("empty date field") << "&14_07_09&O&801&802&Li&95.wav" << true;
        QTest::newRow("dots inside a name") << "a.b.c.wav" << true;
        QTest::newRow("255 bytes") << QString(251, u'a') + ".wav" << true;
        // The limit counts UTF-8 bytes, not characters: 85 * 3 = 255 just fits.
        QTest::newRow("85 Chinese chars = 255 bytes") << QString(85, QChar(0x58F0)) << true;
        // empty, or only dots and spaces: names the folder itself or its parent
        QTest::newRow("empty (path ended in /)") << "" << false;
        QTest::newRow("dot") << "." << false;
        QTest::newRow("two dots") << ".." << false;
        QTest::newRow("dots and spaces") << ". . " << false;
        QTest::newRow("spaces") << "   " << false;
        // date field of only dots and spaces: the day folder would be the parent
        QTest::newRow("date ..") << "..&14_07_09&O&801&802&Li&95.wav" << false;
        QTest::newRow("date .") << ".&14_07_09&O&801&802&Li&95.wav" << false;
        QTest::newRow("date dot space") << ". &14_07_09&O&801&802&Li&95.wav" << false;
        // Without its last four bytes the name is "..", which would become the date field and so
        // the day folder.
        QTest::newRow("whole name body is ..") << "...wav" << false;
        // date field containing "..": never a date, refused outright
        QTest::newRow("date with ..") << "2026..03&14_07_09&O&801&802&Li&95.wav" << false;
        // an SMS name has no date field: dots before ".dat" are just a name
        QTest::newRow("sms with dots") << "...dat" << true;
        // separators: the name must stay one path component
        QTest::newRow("slash") << "a/b.wav" << false;
        QTest::newRow("backslash") << "a\\b.wav" << false;
        QTest::newRow("date escapes") << "..\\..\\etc&14_07_09&O&801&802&Li&95.wav" << false;
        QTest::newRow("date is a path") << "2026/03&14_07_09&O&801&802&Li&95.wav" << false;
        // control characters and unpaired surrogates
        QTest::newRow("NUL") << QString::fromLatin1("a\0b.wav", 7) << false;
        QTest::newRow("LF") << "a\nb.wav" << false;
        QTest::newRow("CR") << "a\rb.wav" << false;
        QTest::newRow("TAB") << "a\tb.wav" << false;
        // The literal is split because "b" is a hex digit and would otherwise be read as part of
        // the \x7F escape.
        QTest::newRow("DEL") << "a\x7F" "b.wav" << false;
        QTest::newRow("C1") << QString("a") + QChar(0x85) + "b.wav" << false;
        QTest::newRow("lone high surrogate") << QString("a") + QChar(0xD800) + "b.wav" << false;
        QTest::newRow("lone low surrogate") << QString("a") + QChar(0xDC00) + "b.wav" << false;
        QTest::newRow("paired surrogates") << QString::fromUtf8("a\xF0\x9F\x98\x80.wav") << true;
        // too long for a file name
        QTest::newRow("256 bytes") << QString(252, u'a') + ".wav" << false;
        QTest::newRow("86 Chinese chars = 258 bytes") << QString(86, QChar(0x58F0)) << false;
        // an SMS name is never a file name: only the command line limits it (the longest
        // single Chinese SMS, 70 characters, makes a name of about 540 characters)
        QTest::newRow("SMS of 308 characters") << QString(304, u'A') + ".dat" << true;
        // 70 characters are 210 bytes or 420 hex digits; with "0930" and ".dat" the name has 428
        // characters, far over 255, and is still accepted.
        QTest::newRow("SMS of 70 Chinese characters")
            << QString::fromLatin1(QString(70, QChar(0x58F0)).toUtf8().toHex().toUpper() + "0930") + ".dat" << true;
        // Being an SMS lifts the length and dot rules, not the ban on control characters.
        QTest::newRow("SMS with a control character") << "41\n42.dat" << false;
        // An upload may not bear a name of the temporary form, so it cannot be confused with an
        // upload still in progress or left over.
        QTest::newRow("a temporary upload name") << TempUploadName(0x1234abcdULL) << false;
        // Generated names use lower-case hex digits, so this one is not of the temporary form and
        // passes as an ordinary name.
        QTest::newRow("temporary-like, capital hex") << ".korvel-00000000ABCDEF01.part" << true;
    }
    void isUsableUploadName()
    {
        QFETCH(QString, name);
        QFETCH(bool, usable);
        QCOMPARE(IsUsableUploadName(name), usable);
        // A refused name has a reason to log; a usable one none.
        QCOMPARE(UploadNameRefusal(name).isEmpty(), usable);
    }

    void tempUploadNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("temp");
        QTest::newRow("made, zero") << TempUploadName(0) << true;
        QTest::newRow("made, largest") << TempUploadName(~0ULL) << true;
        QTest::newRow("15 digits") << ".korvel-000000000000000.part" << false;
        QTest::newRow("17 digits") << ".korvel-00000000000000000.part" << false;
        QTest::newRow("not hex") << ".korvel-000000000000000g.part" << false;
        QTest::newRow("no dot") << "korvel-0000000000000000.part" << false;
        QTest::newRow("other suffix") << ".korvel-0000000000000000.wav" << false;
        QTest::newRow("recording") << "2026-03-05&14_07_09&O&801&802&Li&95.wav" << false;
        // The upload's name stands between a dash and ".part"; the rows below show that the dash
        // and the name are accepted only together.
        QTest::newRow("made, with a name") << TempUploadName(7, u"2026-03-05&14_07_09&O&801&802&Li&95.wav") << true;
        QTest::newRow("dash, no name") << ".korvel-0000000000000000-.part" << false;
        QTest::newRow("name without dash") << ".korvel-0000000000000000x.wav.part" << false;
    }
    void tempUploadNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, temp);
        QCOMPARE(IsTempUploadName(name), temp);
        // The number is padded with zeros to 16 lower-case hex digits. This does not depend on the
        // row and is simply repeated for each.
        QCOMPARE(TempUploadName(0x1234abcdULL), QStringLiteral(".korvel-000000001234abcd.part"));
    }

    // A temporary name carries its recording's name when the whole fits in a file name,
    // so the leftover of a killed upload tells which call it was.
    void tempNamesCarryTheUploadName_data()
    {
        QTest::addColumn<QString>("upload");
        QTest::addColumn<QString>("carried");
        const QString call = QStringLiteral("2026-03-05&14_07_09&O&801&802&李&95.wav");
        QTest::newRow("recording") << call << call;
        QTest::newRow("none") << QString() << QString();
        // The fixed parts take 8 + 16 + 1 + 5 = 30 bytes for prefix, digits, dash and suffix, so
        // 225 bytes of name reach exactly 255.
        QTest::newRow("225 bytes fit") << QString(221, u'a') + ".wav" << QString(221, u'a') + ".wav";
        // One byte more would make 256. The name is then left out entirely, not shortened, so a
        // carried name is always complete.
        QTest::newRow("226 bytes do not") << QString(222, u'a') + ".wav" << QString();
        // The carried name itself ends in ".part"; only the outer prefix and suffix may be
        // stripped when it is read back.
        QTest::newRow("looks like a temporary name") << ".korvel-0000000000000000.part" << ".korvel-0000000000000000.part";
    }
    void tempNamesCarryTheUploadName()
    {
        QFETCH(QString, upload);
        QFETCH(QString, carried);
        const QString temp = TempUploadName(0xfeedULL, upload);
        QVERIFY(IsTempUploadName(temp));
        QVERIFY(temp.toUtf8().size() <= 255);
        // Empty stands both for no upload name and for one that was too long; the temporary name
        // does not tell them apart.
        QCOMPARE(UploadNameOfTemp(temp), carried);
        QVERIFY(!IsUsableUploadName(temp));
    }

    // Whatever the name, a usable one that parses files its recording directly in a
    // folder directly below the recordings folder.
    void usableNamesStayInside_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("plain") << "2026-03-05&14_07_09&O&801&802&Li&95.wav";
        QTest::newRow("spaces around date") << " 2026 &14_07_09&O&801&802&Li&95.wav";
        QTest::newRow("leading dots") << ".x&14_07_09&O&801&802&Li&95.wav";
        // The day folder becomes "/srv/rec//", so the rest of the path is "/" plus the name. It
        // splits into an empty part and the name, still two parts.
        QTest::newRow("empty date") << "&14_07_09&O&801&802&Li&95.wav";
    }
    void usableNamesStayInside()
    {
        QFETCH(QString, name);
        QVERIFY(IsUsableUploadName(name));
        const auto r = ParseRecordingName(name, kFolder);
        QCOMPARE(r.outcome, O::Parsed);
        QVERIFY(r.path.startsWith(kFolder));
        const QString rest = r.path.mid(kFolder.size());
        // Empty parts are kept by this split, so a count of two proves that there is exactly one
        // separator below the recordings folder.
        const QStringList parts = rest.split(u'/');
        QCOMPARE(parts.size(), 2);
        QCOMPARE(parts[1], name);
        QVERIFY(parts[0] != "." && parts[0] != "..");
    }
};

QTEST_GUILESS_MAIN(TestNaming)
#include "test_naming.moc"
