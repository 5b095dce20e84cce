#pragma once
// The call record that the intake fills from an upload name and the store inserts.

#include <QString>
#include <cstdint>

struct TCall {
    QString Direction;  // one character: "I" incoming, otherwise outgoing
    QString Date;       // yyyy-mm-dd, as the upload name gives it
    QString Time;       // hh:mm:ss (underscores of the name replaced by colons)
    QString Caller;
    QString Called;
    QString Name;
    QString Path;       // full path of the recording file
    QString Remark;
    int32_t Length = 0; // seconds
    QString MyNumber;   // the agent seat's own number

    bool operator==(const TCall&) const = default;
};
