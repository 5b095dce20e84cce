#pragma once
// One agent's line of the statistics: the agent number (rMyNumber), the sum of the
// lengths of the calls counted and how many calls that is.

#include <QString>
#include <cstdint>

struct AgentTotal {
    QString agent;
    int64_t seconds = 0;
    int64_t calls = 0;
};
