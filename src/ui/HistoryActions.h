#pragma once
// What the recording browser's record actions do to the store, apart from the window
// that asks for them: naming a call, finding it again after a reload, and deleting
// calls with their recordings.

#include <QList>
#include <QString>

class RecordStore;
struct CallRow;

// "rID 58  Li  802": the call's number, the agent's name and the other party's number
// (the caller of an incoming call, the called number of an outgoing one); empty parts
// are left out.
QString CallText(const CallRow& row);

// The position of the call numbered id in the store's main result, looking at row
// first (where it was before a reload), then from the end; the store's cursor is left
// on it. -1 when the main result no longer has it.
int FindCallRow(RecordStore& store, int row, const QString& id);

// Deletes the calls at the ascending positions of the main result, each row before its
// recording, so a refused statement never leaves a call whose recording is gone; a
// recording that cannot be deleted stays, its row is gone. Positions are visited from
// the largest down, so the ones still to come keep pointing at the same rows; positions
// past the end are skipped. When the store refuses a row, the rows deleted before it
// lose their recordings and the store's error is thrown.
void DeleteCalls(RecordStore& store, const QList<int>& positions);
