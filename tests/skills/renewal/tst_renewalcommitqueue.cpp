#include "skills/renewal/renewalcommitqueue.h"
#include "skills/store/storethread.h"
#include "tests/support/credentialbuilders.h"
#include "tests/support/credentialprinting.h"
#include "tests/support/temporarystore.h"

#include <QDateTime>
#include <QTest>

#include <algorithm>
#include <memory>

using skills::ClientProfile;
using skills::CredentialStore;
using skills::RenewalCommitQueue;
using skills::StoreThread;
using testdata::fullCredential;

namespace {

const QString kService = QStringLiteral("xero");
const QString kHolder = QStringLiteral("test-holder");

QString clientName(int index)
{
    return QStringLiteral("Client %1").arg(index);
}

QString newToken(int index)
{
    return QStringLiteral("fake-new-access-%1").arg(index);
}

// One renewal's end: its new access token, unless the change is to refuse.
CredentialStore::RenewalEnd end(int index, bool refuse = false)
{
    CredentialStore::RenewalEnd end;
    end.client = clientName(index);
    end.service = kService;
    end.holder = kHolder;
    end.change = [index, refuse](ClientProfile &stored, bool exists, QString *why) {
        if (refuse || !exists) {
            if (why)
                *why = QStringLiteral("refused by the test");
            return false;
        }
        stored.services[kService].accessToken = newToken(index);
        return true;
    };
    return end;
}

// What each end's callback saw: its result, and which ends were in the file.
struct Report
{
    int index = -1;
    CredentialStore::EndResult result;
    QList<int> inFile;
};

} // namespace

class tst_RenewalCommitQueue : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void groupsReportAfterTheirCommit_data();
    void groupsReportAfterTheirCommit();
    void failingGroupIsWrittenEndByEnd_data();
    void failingGroupIsWrittenEndByEnd();
    void waitsNoLongerThanItsLimits();
    void queueTornDownStillWrites_data();
    void queueTornDownStillWrites();

private:
    /*! The ends whose new token the file holds now. */
    QList<int> inFile() const;
    /*! Queues end \a index; its report goes to m_reports. */
    void submit(RenewalCommitQueue &queue, const CredentialStore::RenewalEnd &end, int index, qint64 commitBy = 0,
                QObject *context = nullptr);
    /*! The queue, on the store's own connection or on a store thread. */
    std::unique_ptr<RenewalCommitQueue> makeQueue(bool onThread);

    static constexpr int kClients = 5;
    std::unique_ptr<TemporaryStore> m_temp;
    std::unique_ptr<StoreThread> m_thread;
    QList<Report> m_reports;
};

void tst_RenewalCommitQueue::init()
{
    m_temp = std::make_unique<TemporaryStore>();
    QVERIFY2(m_temp->isOpen(), qPrintable(m_temp->error()));
    QList<QPair<QString, QString>> sets;
    for (int index = 0; index < kClients; ++index) {
        m_temp->seed(clientName(index), {{kService, fullCredential(clientName(index))}});
        sets.append({clientName(index), kService});
    }
    // The ends give back leases really held, as a renewal's do.
    for (const CredentialStore::TakenLease &lease : m_temp->store()->takeRenewalLeases(sets, kHolder, 60000))
        QVERIFY2(lease.state == CredentialStore::LeaseState::Taken, qPrintable(lease.error));
    m_reports.clear();
}

void tst_RenewalCommitQueue::cleanup()
{
    m_thread.reset();
    m_temp.reset();
}

QList<int> tst_RenewalCommitQueue::inFile() const
{
    QList<int> written;
    for (const ClientProfile &client : m_temp->fileContent()) {
        const QString token = client.services.value(kService).accessToken;
        for (int index = 0; index < kClients; ++index) {
            if (client.name == clientName(index) && token == newToken(index))
                written.append(index);
        }
    }
    std::sort(written.begin(), written.end());
    return written;
}

void tst_RenewalCommitQueue::submit(RenewalCommitQueue &queue, const CredentialStore::RenewalEnd &end, int index,
                                    qint64 commitBy, QObject *context)
{
    queue.submit(end, commitBy, context ? context : this, [this, index](const CredentialStore::EndResult &result) {
        m_reports.append({index, result, inFile()});
    });
}

std::unique_ptr<RenewalCommitQueue> tst_RenewalCommitQueue::makeQueue(bool onThread)
{
    auto queue = std::make_unique<RenewalCommitQueue>(m_temp->store());
    if (onThread) {
        m_thread = std::make_unique<StoreThread>();
        QString error;
        if (!m_thread->open(m_temp->path(), &error))
            qWarning("the store thread did not open: %s", qPrintable(error));
        queue->setStoreThread(m_thread.get());
    }
    return queue;
}

void tst_RenewalCommitQueue::groupsReportAfterTheirCommit_data()
{
    QTest::addColumn<bool>("onThread");
    QTest::addRow("store's connection") << false;
    QTest::addRow("store thread") << true;
}

void tst_RenewalCommitQueue::groupsReportAfterTheirCommit()
{
    QFETCH(bool, onThread);
    std::unique_ptr<RenewalCommitQueue> queue = makeQueue(onThread);
    // Two ends a group and a delay no test waits for: the full groups go at
    // once, and the odd one out with them.
    queue->setLimits(2, 60 * 60 * 1000);
    for (int index = 0; index < kClients; ++index)
        submit(*queue, end(index), index);
    QVERIFY(m_reports.isEmpty()); // never from inside submit()
    QTRY_COMPARE(m_reports.size(), kClients);

    for (const Report &report : std::as_const(m_reports)) {
        QVERIFY2(report.result.written, qPrintable(report.result.error));
        QVERIFY(!report.result.refused);
        // Its whole group was in the file before it was reported.
        const int groupEnd = std::min(kClients, (report.index / 2 + 1) * 2);
        for (int index = report.index / 2 * 2; index < groupEnd; ++index)
            QVERIFY2(report.inFile.contains(index), qPrintable(QStringLiteral("end %1").arg(report.index)));
        // On the store's connection the next group waits for this one's
        // reports: so the groups were written apart.
        if (!onThread)
            QCOMPARE(report.inFile.size(), groupEnd);
    }
    QCOMPARE(m_reports.at(0).index, 0);
    QCOMPARE(m_reports.last().index, kClients - 1);
    QCOMPARE(queue->queued(), 0);
    // Each end gave its lease back.
    QCOMPARE(m_temp->store()->heldLeases(nullptr).size(), 0);
}

void tst_RenewalCommitQueue::failingGroupIsWrittenEndByEnd_data()
{
    groupsReportAfterTheirCommit_data();
}

void tst_RenewalCommitQueue::failingGroupIsWrittenEndByEnd()
{
    QFETCH(bool, onThread);
    std::unique_ptr<RenewalCommitQueue> queue = makeQueue(onThread);
    queue->setLimits(3, 60 * 60 * 1000);
    for (int index = 0; index < 3; ++index)
        submit(*queue, end(index, index == 1), index);
    QTRY_COMPARE(m_reports.size(), 3);

    // The refused end costs only itself.
    for (const Report &report : std::as_const(m_reports)) {
        const bool refused = report.index == 1;
        QCOMPARE(report.result.written, !refused);
        QCOMPARE(report.result.refused, refused);
        QVERIFY(report.inFile.contains(report.index) != refused);
    }
    QCOMPARE(inFile(), (QList<int>{0, 2}));
    QCOMPARE(m_temp->storedInFile(clientName(1), kService), fullCredential(clientName(1)));
}

void tst_RenewalCommitQueue::waitsNoLongerThanItsLimits()
{
    std::unique_ptr<RenewalCommitQueue> queue = makeQueue(false);
    queue->setLimits(3, 60 * 60 * 1000);
    submit(*queue, end(0), 0);
    QCoreApplication::processEvents();
    QCOMPARE(queue->queued(), 1);
    QCOMPARE(inFile(), QList<int>());

    // An end whose lease must be given back soon takes the group with it.
    submit(*queue, end(1), 1, QDateTime::currentMSecsSinceEpoch() + 50);
    QTRY_COMPARE(m_reports.size(), 2);
    QCOMPARE(inFile(), (QList<int>{0, 1}));

    // A full group goes without waiting.
    for (int index = 2; index < 5; ++index)
        submit(*queue, end(index), index);
    QTRY_COMPARE(m_reports.size(), 5);

    // So does a lone end once its delay is short.
    queue->setLimits(3, 0);
    CredentialStore::RenewalEnd again = end(0);
    again.releaseLease = false;
    submit(*queue, again, 0);
    QTRY_COMPARE(m_reports.size(), 6);
}

void tst_RenewalCommitQueue::queueTornDownStillWrites_data()
{
    groupsReportAfterTheirCommit_data();
}

void tst_RenewalCommitQueue::queueTornDownStillWrites()
{
    QFETCH(bool, onThread);
    std::unique_ptr<RenewalCommitQueue> queue = makeQueue(onThread);
    queue->setLimits(16, 60 * 60 * 1000);
    auto gone = std::make_unique<QObject>();
    submit(*queue, end(0), 0, 0, gone.get());
    submit(*queue, end(1), 1);
    gone.reset();
    queue.reset();
    // The thread runs what it was handed before it ends.
    m_thread.reset();
    QCOMPARE(inFile(), (QList<int>{0, 1}));

    // No one is told through a caller that is gone, nor, from the thread,
    // once the queue itself is.
    QCoreApplication::processEvents();
    QList<int> told;
    for (const Report &report : std::as_const(m_reports))
        told.append(report.index);
    QCOMPARE(told, onThread ? QList<int>() : QList<int>{1});
}

QTEST_GUILESS_MAIN(tst_RenewalCommitQueue)
#include "tst_renewalcommitqueue.moc"
