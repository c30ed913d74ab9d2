#ifndef TALLYFORGE_CONNECTIONTESTRUN_H
#define TALLYFORGE_CONNECTIONTESTRUN_H

#include "tallyforge/interruptwatch.h"

#include "skills/checks/connectioncheck.h"
#include "skills/common/renewalcause.h"
#include "skills/renewal/tokenrefresher.h"

#include <QCoreApplication>
#include <QString>
#include <QStringList>

#include <optional>

class QEventLoop;

namespace tallyforge {

class CommandContext;

/*! \brief "test"'s run over one client's sets: each set's connection check
 *  in turn, with its progress on a terminal and Ctrl+C, and one line per set.
 *
 * Ctrl+C stops the waiting; but a renewal already sent has spent the refresh
 * token, so its answer is stored first. A second Ctrl+C stops at once, and
 * the renewal is recorded as in doubt.
 */
class ConnectionTestRun
{
    Q_DECLARE_TR_FUNCTIONS(tallyforge::TestCommand)

public:
    ConnectionTestRun(CommandContext &context, const QString &client);

    /*! Tests \a services one after the other; the exit status is the worst
     *  of theirs, or 130 once the operator cancelled. */
    int run(const QStringList &services);

private:
    void interrupted(int count);
    /*! Runs \a service's check; none when the operator cancelled it. */
    std::optional<skills::ConnectionCheck::Result> test(const QString &service);
    /*! Prints \a result's line and returns its exit status. */
    int report(const QString &service, const skills::ConnectionCheck::Result &result);

    CommandContext &m_context;
    const QString m_client;
    skills::TokenRefresher m_refresher;
    skills::ConnectionCheck m_check;
    InterruptWatch m_interrupts;
    // The check folds a failed renewal into "needs reconnect"; what the
    // operator has to do depends on why the renewal failed.
    std::optional<skills::RenewalCause> m_renewalCause;
    QEventLoop *m_waiting = nullptr; // while a check's answer is awaited
    bool m_cancelled = false;
    QString m_current; // the service being tested
};

} // namespace tallyforge

#endif
