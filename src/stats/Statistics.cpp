/*
 * Works out what the statistics show: the order of the totals, labels, start dates, row colours,
 * the value axis and the chart's place on screen and paper. The functions keep no state and can be
 * called in any order; OrderByTotal changes the caller's list, and ParseColorText writes its
 * result through a reference. ChartColorText takes its colour from ChartColor, so text and colour
 * cannot drift apart, and ParseColorText reads the same byte order back.
 */
#include "stats/Statistics.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace stats {

namespace {
bool AllDigits(const QString& s)
{
    // Accepts ASCII digits only; an empty text or one with a sign, such as "-5", is compared as
    // text.
    return !s.isEmpty() && std::all_of(s.cbegin(), s.cend(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}
QStringView WithoutLeadingZeros(QStringView s)
{
    qsizetype i = 0;
    // Stops before the last character, so "000" becomes "0" and not an empty text.
    while (i + 1 < s.size() && s[i] == u'0')
        ++i;
    return s.mid(i);
}
// Agent numbers in their natural order: whole numbers by value, then as text.
bool AgentBefore(const QString& a, const QString& b)
{
    if (AllDigits(a) && AllDigits(b)) {
        const QStringView x = WithoutLeadingZeros(a);
        const QStringView y = WithoutLeadingZeros(b);
        // Without leading zeros the shorter number is the smaller one, so "9" precedes "10" with
        // no conversion that could overflow. Equal values such as "007" and "7" fall through to
        // the text comparison.
        if (x.size() != y.size())
            return x.size() < y.size();
        if (x != y)
            return x < y;
    }
    return a < b;
}
} // namespace

void OrderByTotal(QList<AgentTotal>& totals)
{
    std::stable_sort(totals.begin(), totals.end(), [](const AgentTotal& a, const AgentTotal& b) {
        if (a.seconds != b.seconds)
            return a.seconds > b.seconds;
        return AgentBefore(a.agent, b.agent);
    });
}

QString SubtitleText(const QString& direction, int minimumSeconds)
{
    // Any direction other than "I" or "O", including an empty one, is described as both.
    QString text = direction == u"I"   ? QStringLiteral("呼入通话")
                   : direction == u"O" ? QStringLiteral("呼出通话")
                                       : QStringLiteral("全部通话（呼入和呼出）");
    text += minimumSeconds > 0 ? QStringLiteral("，每通至少 %1 秒").arg(minimumSeconds)
                               : QStringLiteral("，不限通话时长");
    return text;
}

QDate ShortcutStart(Shortcut s, QDate today)
{
    switch (s) {
    case Shortcut::ThisWeek:
        // On a Wednesday (3) this goes back 2 days, on a Sunday (7) 6 days.
        return today.addDays(1 - today.dayOfWeek()); // Monday is 1, Sunday 7
    case Shortcut::LastWeek:
        // Seven days counting today, whatever the weekday.
        return today.addDays(-6);
    case Shortcut::ThisMonth:
        return QDate(today.year(), today.month(), 1);
    case Shortcut::LastMonth:
        return today.addDays(-30);
    }
    return today;
}

QString DateText(QDate d)
{
    return d.toString(QStringLiteral("yyyy-MM-dd"));
}

namespace {
// The order matters, as the row number is the index: row 1 is maroon, and black comes at row 15.
constexpr std::array<Rgb, 15> kColors{{
    {0x00, 0x00, 0x00}, // black
    {0x80, 0x00, 0x00}, // maroon
    {0x00, 0x80, 0x00}, // green
    {0x80, 0x80, 0x00}, // olive
    {0x00, 0x00, 0x80}, // navy
    {0x80, 0x00, 0x80}, // purple
    {0x00, 0x80, 0x80}, // teal
    {0x80, 0x80, 0x80}, // gray
    {0xC0, 0xC0, 0xC0}, // silver
    {0xFF, 0x00, 0x00}, // red
    {0x00, 0xFF, 0x00}, // lime
    {0xFF, 0xFF, 0x00}, // yellow
    {0x00, 0x00, 0xFF}, // blue
    {0xFF, 0x00, 0xFF}, // fuchsia
    {0x00, 0xFF, 0xFF}, // aqua
}};

QString Hex2(uint8_t v)
{
    return QStringLiteral("%1").arg(v, 2, 16, QLatin1Char('0')).toUpper();
}
} // namespace

Rgb ChartColor(int n)
{
    // The remainder of a negative number is negative in C++; adding 15 brings it into range, so -1
    // gives entry 14.
    const int i = ((n % 15) + 15) % 15;
    return kColors[static_cast<size_t>(i)];
}

QString ChartColorText(int n)
{
    const Rgb c = ChartColor(n);
    return QLatin1Char('$') + Hex2(c.b) + Hex2(c.g) + Hex2(c.r);
}

bool ParseColorText(const QString& text, Rgb& out)
{
    if (text.size() != 7 || text[0] != u'$')
        return false;
    bool ok = false;
    const uint v = text.mid(1).toUInt(&ok, 16);
    if (!ok)
        return false;
    // Blue is the highest byte: "$000080" puts 0x80 into red, which is maroon.
    out.b = static_cast<uint8_t>((v >> 16) & 0xFF);
    out.g = static_cast<uint8_t>((v >> 8) & 0xFF);
    out.r = static_cast<uint8_t>(v & 0xFF);
    return true;
}

QString HoursText(int64_t seconds)
{
    return QString::asprintf("%.2f", static_cast<double>(seconds) / 3600.0);
}

QRect ChartGeometry(int agents, int panelWidth, int panelHeight, int listHeight, int top, int minWidth)
{
    // Multiplied in 64 bits so that a huge agent count cannot overflow before the cap below.
    const int64_t wanted = std::max<int64_t>(int64_t{kColumnWidth} * std::max(agents, 0), minWidth);
    // The panel's limit wins over minWidth: a minimum of 192 in a panel 150 wide gives 140.
    const int width = static_cast<int>(std::min<int64_t>(wanted, panelWidth - 10));
    const int left = (panelWidth - width) / 2;
    const int height = panelHeight - listHeight - 64;
    return QRect(left, top, width, height);
}

AxisScale NiceAxis(double wanted)
{
    AxisScale a;
    // Zero or negative input still gets an axis, one step of 0.01.
    wanted = std::max(wanted, 0.01);
    int exponent = -2;
    for (;; ++exponent) {
        const double decade = std::pow(10.0, exponent);
        bool found = false;
        // Steps are tried in rising order, so the first that fits is the smallest. For 3.7, 0.2
        // reaches only 1.6 but 0.5 reaches 4, giving interval 0.5, one decimal and max 4.
        for (double m : {1.0, 2.0, 5.0}) {
            a.interval = m * decade;
            // The tolerance keeps a value of exactly eight steps from moving to the next step
            // through rounding.
            if (a.interval * 8 >= wanted * (1 - 1e-12)) {
                found = true;
                break;
            }
        }
        if (found)
            break;
    }
    a.decimals = std::max(0, -exponent);
    // Subtracting 1e-9 stops a quotient just above a whole number from adding an empty step.
    a.max = a.interval * std::ceil(wanted / a.interval - 1e-9);
    return a;
}

PrintPlacement PrintGeometry(QSize picture, QSize page)
{
    PrintPlacement p;
    const int w = picture.width(), h = picture.height();
    const int W = page.width(), H = page.height();
    if (w <= 0 || h <= 0 || W <= 0 || H <= 0)
        return p;
    // Whole division: a 400x300 picture on a 1000x1000 page gets min(3, 2) = 2 and lands at (100,
    // 200). A page smaller in either direction gives 0.
    p.factor = std::min(H / h, W / w);
    QSize size;
    if (p.factor > 0) {
        size = QSize(w * p.factor, h * p.factor);
    } else {
        // Larger than the page: the largest proportional size that fits.
        size = picture.scaled(page, Qt::KeepAspectRatio);
        // A very thin picture can scale to zero height: 1000x1 on 100x100 becomes 100x0, raised
        // here to 100x1.
        size = size.boundedTo(page).expandedTo(QSize(1, 1));
    }
    p.target = QRect((W - size.width()) / 2, (H - size.height()) / 2, size.width(), size.height());
    return p;
}

} // namespace stats
