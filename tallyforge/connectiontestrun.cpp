/*
 * Runs one client's connection checks one service at a time, each in a nested QEventLoop that
 * test() spins until ConnectionCheck::finished. While it waits, the Ctrl+C count from
 * InterruptWatch decides whether to let a renewal already sent finish or to quit at once. The
 * TokenRefresher, which the check also uses, reports a failed renewal's cause into m_renewalCause,
 * and report() prefers that cause over the check's own outcome when choosing the exit status.
 * m_waiting and m_cancelled are the state the signal handlers and test() share; m_cancelled is
 * never cleared, so run() stops at the first cancelled service.
 */
#include "tallyforge/connectiontestrun.h"

#include "tallyforge/commandcontext.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>

namespace tallyforge {

ConnectionTestRun::ConnectionTestRun(CommandContext &context, const QString &client)
    : m_context(context)
    , m_client(client)
    , m_refresher(&context.store())
    , m_check(&context.store(), &m_refresher)
{
    // Both URLs come from the context's endpoints, so the refresher and the check reach the same
    // configured services.
    m_refresher.setXeroTokenUrl(context.endpoints().xeroToken);
    m_check.setBrokerUrl(context.endpoints().broker);
    QObject::connect(&m_refresher, &skills::TokenRefresher::refreshFailed, &m_refresher,
                     [this](const QString &, const QString &, const QString &, skills::RenewalCause cause) {
                         // Only the cause is kept, because the check reports the failure itself
                         // through finished; test() clears this before each service.
                         m_renewalCause = cause;
                     });
    QObject::connect(&m_interrupts, &InterruptWatch::interrupted, &m_interrupts,
                     [this](int count) { interrupted(count); });
    const auto renewalEnded = [this] {
        // After a first Ctrl+C during a renewal the loop keeps running, and it quits here only
        // once the refresher has reported success or failure.
        if (m_cancelled && m_waiting)
            m_waiting->quit();
    };
    // m_interrupts is the context object, so these connections live exactly as long as this run.
    QObject::connect(&m_refresher, &skills::TokenRefresher::refreshSuccess, &m_interrupts, renewalEnded);
    QObject::connect(&m_refresher, &skills::TokenRefresher::refreshFailed, &m_interrupts, renewalEnded);
}

int ConnectionTestRun::run(const QStringList &services)
{
    int worst = 0;
    for (const QString &service : services) {
        const std::optional<skills::ConnectionCheck::Result> result = test(service);
        if (!result) {
            m_context.err() << tr("Test of %1 %2 cancelled").arg(plain(m_client), service) << '\n';
            return 130; // as a shell reports a program ended by SIGINT
        }
        // The worst status is the largest code: services returning 0, 1 and 2 give 2.
        worst = std::max(worst, report(service, *result));
    }
    return worst;
}

void ConnectionTestRun::interrupted(int count)
{
    // A Ctrl+C that arrives while no check is awaited is ignored here.
    if (!m_waiting)
        return;
    m_cancelled = true;
    // A first Ctrl+C during a renewal only marks the run cancelled and keeps waiting for
    // renewalEnded; on a terminal, "\r\x1b[K" first erases the progress line.
    if (count == 1 && m_refresher.isRenewing()) {
        m_context.err() << (m_context.errIsTerminal() ? "\r\x1b[K" : "")
                        << tr("Cancelling: storing the answer of the renewal already sent (Ctrl+C again to stop "
                              "at once)")
                        << '\n';
        m_context.err().flush();
        return;
    }
    // This is reached on a second Ctrl+C, or on any Ctrl+C when no renewal is pending. The renewal
    // is recorded as in doubt only if one is still in flight.
    if (m_refresher.isRenewing())
        m_context.store().recordRenewalOutcome(
            m_client, m_current, skills::RenewalCause::InDoubt,
            tr("The test was stopped while the renewal's answer was awaited; it may not have been stored"), nullptr);
    m_waiting->quit();
}

std::optional<skills::ConnectionCheck::Result> ConnectionTestRun::test(const QString &service)
{
    QEventLoop loop;
    // Reset for each service, so a cause left over from an earlier service's renewal cannot change
    // this one's report.
    m_renewalCause.reset();
    m_current = service;
    std::optional<skills::ConnectionCheck::Result> result;
    // The loop is the receiver, so this connection is dropped when loop goes out of scope at the
    // end of this call.
    QObject::connect(&m_check, &skills::ConnectionCheck::finished, &loop,
                     [&](const QString &, const QString &, const skills::ConnectionCheck::Result &outcome) {
                         result = outcome;
                         loop.quit();
                     });
    // Who is being tested and for how long, redrawn in place on a terminal.
    QElapsedTimer elapsed;
    elapsed.start();
    QTimer progress;
    const auto showProgress = [&] {
        // elapsed() / 1000 truncates, so 1999 ms shows as 1 s.
        m_context.err() << '\r' << tr("Testing %1 %2… %3 s").arg(plain(m_client), service).arg(elapsed.elapsed() / 1000)
                        << "\x1b[K";
        m_context.err().flush();
    };
    if (m_context.errIsTerminal()) {
        QObject::connect(&progress, &QTimer::timeout, &loop, showProgress);
        progress.start(1000);
    }
    m_check.start(m_client, service);
    // If start() emitted finished before returning, result is already set and the loop is skipped.
    if (!result) {
        if (m_context.errIsTerminal())
            showProgress();
        // A non-null m_waiting is what lets interrupted() act while this loop runs.
        m_waiting = &loop;
        loop.exec();
        m_waiting = nullptr;
        progress.stop();
        if (m_context.errIsTerminal()) {
            m_context.err() << "\r\x1b[K";
            m_context.err().flush();
        }
    }
    // A cancel during this wait discards even a result that did arrive.
    if (m_cancelled)
        return std::nullopt;
    return result;
}

int ConnectionTestRun::report(const QString &service, const skills::ConnectionCheck::Result &result)
{
    using Outcome = skills::ConnectionCheck::Outcome;
    QString outcome = skills::ConnectionCheck::outcomeName(result.outcome);
    // Any outcome not handled below keeps the status 2.
    int code = 2;
    if (result.outcome == Outcome::Ok) {
        code = 0;
        // A working set is past whatever outage kept it from renewing;
        // a refused grant or app stays until new tokens arrive.
        m_context.store().clearTemporaryFailure(m_client, service, nullptr);
    } else if (m_renewalCause) {
        // The check ended on its renewal: the renewal's cause says more.
        outcome = skills::RenewalCauses::name(*m_renewalCause);
        // A renewal failure that needs a person gives 1; any other renewal cause gives 2.
        code = skills::RenewalCauses::needsPerson(*m_renewalCause) ? 1 : 2;
    } else if (result.outcome == Outcome::NeedsReconnect || result.outcome == Outcome::AppCredentialsRefused) {
        // When there is no renewal cause, these two outcomes call for an operator's action and
        // give 1.
        code = 1;
    }
    // Each service gets one tab-separated line on standard output: client, service, outcome name
    // and message.
    m_context.out() << plain(m_client) << '\t' << plain(service) << '\t' << outcome << '\t' << plain(result.message)
                    << '\n';
    return code;
}

} // namespace tallyforge
