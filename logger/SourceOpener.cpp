/*
 * Turns a message's source reference into a started editor or a desktop open. open() refuses
 * remote sources first, has existingFile() resolve the name to a canonical path, then lets the
 * template choose between the two callables, m_launcher and m_desktop.
 */
#include "logger/SourceOpener.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

#include <utility>

SourceOpener::SourceOpener()
    : SourceOpener([](const QString& program,
                      const QStringList& arguments) { return QProcess::startDetached(program, arguments); },
                   [](const QString& file) { return QDesktopServices::openUrl(QUrl::fromLocalFile(file)); },
                   std::nullopt) {}

SourceOpener::SourceOpener(Launcher launcher, DesktopOpener desktop, std::optional<QString> editorTemplate)
    : m_launcher(std::move(launcher)), m_desktop(std::move(desktop)), m_template(std::move(editorTemplate)) {}

QString SourceOpener::existingFile(const Source& source) {
    if (source.file.isEmpty() || source.file.contains(QChar(0)))
        return {};
    QString path = source.file;
    if (QFileInfo(path).isRelative()) {
        // Without a base folder the name would resolve against this program's own working folder
        // and could match an unrelated file.
        if (source.baseFolder.isEmpty())
            return {};
        path = QDir(source.baseFolder).filePath(path);
    }
    const QFileInfo info(QDir::cleanPath(path));
    // Following a link is fine, but what is opened is a regular file: never a device, a FIFO or a folder.
    if (!info.exists() || !info.isFile())
        return {};
    return info.canonicalFilePath();
}

QStringList SourceOpener::arguments(const QString& editorTemplate, const QString& file, std::uint32_t line) {
    // Splitting comes before substitution, so a path with spaces stays within one argument.
    QStringList words = QProcess::splitCommand(editorTemplate);
    const QString lineText = QString::number(line > 0 ? line : 1);
    for (QString& word : words) {
        QString out;
        for (qsizetype i = 0; i < word.size(); ++i) {
            if (word[i] == u'%' && i + 1 < word.size()) {
                const QChar c = word[i + 1];
                if (c == u'f' || c == u'l' || c == u'%') {
                    out += c == u'f' ? file : c == u'l' ? lineText : QStringLiteral("%");
                    ++i;
                    continue;
                }
            }
            out += word[i];
        }
        word = out;
    }
    return words;
}

QString SourceOpener::workingFolderOf(std::uint32_t pid) {
    if (pid == 0)
        return {};
    const QFileInfo cwd(QStringLiteral("/proc/%1/cwd").arg(pid));
    // The target is empty when the link cannot be read, and isDir() then fails, giving an empty
    // result.
    const QString target = cwd.symLinkTarget();
    return QFileInfo(target).isDir() ? target : QString();
}

SourceOpener::Outcome SourceOpener::open(const Source& source) const {
    if (source.remote)
        return Outcome::Remote;
    const QString file = existingFile(source);
    if (file.isEmpty())
        return Outcome::NoFile;
    const QString editor = m_template ? *m_template : qEnvironmentVariable("VEXTREL_EDITOR");
    // A blank template counts as unset.
    if (editor.trimmed().isEmpty())
        return m_desktop(file) ? Outcome::OpenedWithoutLine : Outcome::NoHandler;
    QStringList words = arguments(editor, file, source.line);
    if (words.isEmpty())
        return Outcome::BadTemplate;
    const QString program = words.takeFirst();
    return m_launcher(program, words) ? Outcome::Opened : Outcome::BadTemplate;
}
