#ifndef SKILLS_STORETHREAD_H
#define SKILLS_STORETHREAD_H

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class QThread;

namespace skills {

class CredentialStore;

/*! \brief A connection of its own to a credential database, used on a thread
 *  of its own.
 *
 * A batch whose event loop waits on services' answers hands its writes here,
 * so no answer waits behind a commit and its sync. The calls run one after
 * another in the order they were made, each in a transaction of the store's
 * making; each call's answer comes back on this object's event loop. The
 * connection reads no clients: calls work on the database itself.
 */
class StoreThread : public QObject
{
    Q_OBJECT

public:
    explicit StoreThread(QObject *parent = nullptr);
    /*! Runs every call made so far (their answers are dropped), then closes
     *  the connection and ends the thread. */
    ~StoreThread() override;

    /*! Opens the database at \a location, as CredentialStore::databasePath()
     *  names it, and waits until it is open or has failed. */
    bool open(const QString &location, QString *error);

    /*! Runs \a work with this thread's store on the thread, then \a done with
     *  its result on this object's thread, unless \a context is gone by then. */
    template<typename Result>
    void call(std::function<Result(CredentialStore &store)> work, QObject *context,
              std::function<void(const Result &result)> done)
    {
        post([this, work = std::move(work), context = QPointer<QObject>(context),
              done = std::move(done)](CredentialStore &store) {
            Result result = work(store);
            answer([context, done, result = std::move(result)] {
                if (context)
                    done(result);
            });
        });
    }

private:
    /*! Queues \a work for the thread. */
    void post(std::function<void(CredentialStore &store)> work);
    /*! From the thread: runs \a delivery on this object's thread. */
    void answer(std::function<void()> delivery);

    QThread *m_thread;
    // Lives on m_thread while it runs; deleted here once it has ended.
    std::unique_ptr<CredentialStore> m_store;
};

} // namespace skills

#endif
