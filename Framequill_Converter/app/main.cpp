// Framequill Converter: the desktop application.

#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

#include "Framequill_Converter/app/converter_delegate.hpp"
#include "Framequill_Converter/app/model_adapter.hpp"
#include "Framequill_Converter/model/posix_process.hpp"
#include "Framequill_Converter/app/theme.hpp"

namespace {

// The socket name includes the user id, so each user gets their own single instance.
QString instanceName() { return QStringLiteral("framequill-converter-%1").arg(QString::number(::getuid())); }

// A second start hands its files and URLs to the running application, which shows its window.
bool handedToRunningInstance(const QStringList& urls) {
    QLocalSocket socket;
    socket.connectToServer(instanceName());
    // If nobody accepts the connection within half a second, this process becomes the running
    // instance itself.
    if (!socket.waitForConnected(500)) return false;
    // Sends the items as newline-separated UTF-8 ended by a NUL byte, which tells the receiving
    // side that the message is complete.
    socket.write(urls.join(QLatin1Char('\n')).toUtf8() + '\0');
    socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Framequill"));
    QApplication::setApplicationName(QStringLiteral("Framequill Converter"));
    QApplication::setDesktopFileName(QStringLiteral("framequill-converter"));

    const QStringList urls = converter::urlsOfArguments(QApplication::arguments().mid(1), QDir::currentPath());
    // The hand-off is tried before any theme or window is set up, so a second start exits quickly.
    if (handedToRunningInstance(urls)) return 0;

    converter::ui::applyTheme(app);
    auto panels = std::make_shared<converter::QtFilePanels>();
    converter::ModelServices services{std::make_shared<converter::PosixProcessLauncher>(),
                                      std::make_shared<converter::QtMainQueue>(),
                                      std::make_shared<converter::ThreadTaskRunner>(8), panels};
    converter::ConverterDelegate delegate(services, converter::BundleLayout::ofRunningProgram());
    delegate.terminate = [] { QApplication::quit(); };
    delegate.applicationDidFinishLaunching();
    // The file panels take the main window as parent, and the window exists only after launching.
    panels->setParent(delegate.window());

    QLocalServer server;
    // Removes a socket left behind by an instance that did not exit cleanly, which would otherwise
    // stop listen from succeeding.
    QLocalServer::removeServer(instanceName());
    server.listen(instanceName());
    QObject::connect(&server, &QLocalServer::newConnection, &server, [&] {
        while (QLocalSocket* peer = server.nextPendingConnection()) {
            QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            QObject::connect(peer, &QLocalSocket::readyRead, peer, [&delegate, peer] {
                // Bytes are gathered in a property on the socket until the NUL arrives, because a
                // message may come in several reads.
                QByteArray data = peer->property("received").toByteArray() + peer->readAll();
                const qsizetype end = data.indexOf('\0');
                if (end < 0) {
                    peer->setProperty("received", data);
                    return;
                }
                const QString text = QString::fromUtf8(data.left(end));
                // Brings the window forward even when no items came, then opens any that did.
                delegate.reopen();
                if (!text.isEmpty()) delegate.open(text.split(QLatin1Char('\n'), Qt::SkipEmptyParts));
                peer->disconnectFromServer();
            });
        }
    });

    // Items given to this first start are opened only after the server is listening.
    if (!urls.isEmpty()) delegate.open(urls);
    return QApplication::exec();
}
