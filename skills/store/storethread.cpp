#include "skills/store/storethread.h"

#include "skills/store/credentialstore.h"

#include <QThread>

namespace skills {

StoreThread::StoreThread(QObject *parent)
    : QObject(parent)
    , m_thread(new QThread(this))
    , m_store(std::make_unique<CredentialStore>())
{
    m_thread->setObjectName(QStringLiteral("store writer"));
    m_store->moveToThread(m_thread);
    m_thread->start();
}

StoreThread::~StoreThread()
{
    // Queued behind every call made so far: those run first. The connection
    // was made on the thread and is closed there.
    CredentialStore *store = m_store.get();
    QMetaObject::invokeMethod(
        store,
        [store] {
            store->close();
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
    m_thread->wait();
}

bool StoreThread::open(const QString &location, QString *error)
{
    CredentialStore *store = m_store.get();
    bool opened = false;
    QString why;
    QMetaObject::invokeMethod(
        store, [store, &location, &opened, &why] { opened = store->openWithoutClients(location, &why); },
        Qt::BlockingQueuedConnection);
    if (!opened && error)
        *error = why;
    return opened;
}

void StoreThread::post(std::function<void(CredentialStore &store)> work)
{
    CredentialStore *store = m_store.get();
    QMetaObject::invokeMethod(
        store, [store, work = std::move(work)] { work(*store); }, Qt::QueuedConnection);
}

void StoreThread::answer(std::function<void()> delivery)
{
    // This object outlives the thread (its destructor waits for it), so the
    // answer always has somewhere to go; it is dropped if this object is
    // being destroyed by then.
    QMetaObject::invokeMethod(this, std::move(delivery), Qt::QueuedConnection);
}

} // namespace skills
