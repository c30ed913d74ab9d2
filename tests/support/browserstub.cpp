/*
 * Registers itself as the http URL handler while it lives, records each URL handed to open(), and
 * then runs the optional onOpen hook.
 */
#include "tests/support/browserstub.h"

#include <QDesktopServices>

BrowserStub::BrowserStub(QObject *parent)
    : QObject(parent)
{
    QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
}

BrowserStub::~BrowserStub()
{
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
}

void BrowserStub::open(const QUrl &url)
{
    opened.append(url);
    if (onOpen)
        onOpen();
}
