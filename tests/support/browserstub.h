#ifndef TESTS_BROWSERSTUB_H
#define TESTS_BROWSERSTUB_H

#include <QList>
#include <QObject>
#include <QUrl>

#include <functional>

/*! \brief Plays the desktop browser for http pages while it lives: records
 *  each page the program asks to open and lets the test react to it. No page
 *  is ever opened for real.
 *
 * https pages are left to the platform, which under the offscreen platform
 * opens nothing and reports failure: the way a test gets a browser that does
 * not open.
 */
class BrowserStub : public QObject
{
    Q_OBJECT

public:
    explicit BrowserStub(QObject *parent = nullptr);
    ~BrowserStub() override;

    QList<QUrl> opened;
    /*! Runs after each page is recorded, e.g. to have the broker approve. */
    std::function<void()> onOpen;

public Q_SLOTS:
    void open(const QUrl &url);
};

#endif
