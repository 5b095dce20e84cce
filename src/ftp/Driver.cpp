/*
 * Runs a connection's io_context on the calling thread, one handler at a time, until the awaited
 * operation's handler has set done.
 */
#include "ftp/Driver.h"

namespace ftp {

bool Drive(asio::io_context& context, Op& op, Clock::time_point deadline, const std::function<void()>& onTimeout)
{
    bool timedOut = false;
    if (context.stopped())
        context.restart();
    while (!op.done) {
        // After the timeout this waits without a limit: the cancelled handler still writes into
        // op, so it must run before Drive returns.
        const size_t ran = timedOut ? context.run_one() : context.run_one_until(deadline);
        if (op.done)
            break;
        if (ran == 0) {
            if (context.stopped()) { // no work left: cannot happen while op is pending
                op.ec = asio::error::operation_aborted;
                op.done = true;
                break;
            }
            if (!timedOut && Clock::now() >= deadline) {
                timedOut = true;
                onTimeout();
            }
        }
    }
    op.pending = false;
    return !timedOut;
}

} // namespace ftp
