#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>

// Opens the source file and line that a message came from in the user's editor. The editor is a
// command template in VEXTREL_EDITOR (`code -g %f:%l`, `kate -l %l %f`, `emacsclient +%l %f`): split
// into an argument vector as a shell would split words, %f and %l put in, and run with no shell, so a
// file name is never a command. Without it the file goes to the desktop's default handler, which cannot
// be told a line. Only an existing regular file of this machine is opened: a name from another program
// is data, and a syslog message's file is another machine's.
class SourceOpener {
public:
    enum class Outcome {
        Opened,            // in the editor, at the line
        OpenedWithoutLine, // by the desktop's handler: VEXTREL_EDITOR is not set
        NoHandler,         // VEXTREL_EDITOR is not set, and the desktop has no program for the file
        Remote,            // the message came through syslog, from a machine whose files are not here
        NoFile,            // the message names no file, or no such regular file exists here
        BadTemplate,       // VEXTREL_EDITOR is empty after splitting, or its program could not start
    };

    struct Source {
        QString file;
        std::uint32_t line = 0;
        // The folder a relative file name is taken from: the sender's working folder when known.
        QString baseFolder;
        bool remote = false;
    };

    // Starts a program with its arguments, detached; false when it could not be started.
    using Launcher = std::function<bool(const QString& program, const QStringList& arguments)>;
    // Hands a file to the desktop's default handler; false when none took it.
    using DesktopOpener = std::function<bool(const QString& file)>;

    SourceOpener();
    // For tests: what starts the editor and what asks the desktop, and the template in place of
    // VEXTREL_EDITOR (nullopt: the variable as the environment has it).
    SourceOpener(Launcher launcher, DesktopOpener desktop, std::optional<QString> editorTemplate);

    Outcome open(const Source& source) const;

    // The file a source names, made absolute and checked: an existing regular file, or empty.
    static QString existingFile(const Source& source);
    // The argument vector for the template: its words, %f and %l replaced, %% a percent sign.
    static QStringList arguments(const QString& editorTemplate, const QString& file, std::uint32_t line);
    // The working folder of a running process, or empty.
    static QString workingFolderOf(std::uint32_t pid);

private:
    Launcher m_launcher;
    DesktopOpener m_desktop;
    std::optional<QString> m_template;
};
