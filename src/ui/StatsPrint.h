#pragma once
// The statistics printout: on each page of the printer (A4 as the print dialog sets
// it), first the chart across the page's width as the tab shows it, with its title,
// then the table of the agents in the chart's order (agent, calls, hours) and their
// total, continued over as many pages as it needs; every page carries the range and
// its number.

#include "store/AgentTotal.h"

#include <QList>
#include <QString>

class QChart;
class QPrinter;

struct StatsPrintout {
    QString title;    // names the range
    QString subtitle; // direction and minimum length
    QString maker;    // the signature line and the date, at the foot of every page
    QList<AgentTotal> rows;
};

// Prints content with chart (drawn from its scene, as vector drawing, in the chart's
// proportions) onto printer. Throws KorvelError when the job cannot be started or
// finished.
void PrintStatistics(QPrinter& printer, QChart& chart, const StatsPrintout& content);
