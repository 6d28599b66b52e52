#pragma once

#include <QCoreApplication>
#include <QString>
#include <QTranslator>

namespace vextrel_test {

// A translation that wraps every text in marks, installed for the object's lifetime. A window built
// under it shows which of its visible texts went through the translator: the others lack the marks.
class MarkingTranslator : public QTranslator {
public:
    MarkingTranslator() { QCoreApplication::installTranslator(this); }
    ~MarkingTranslator() override { QCoreApplication::removeTranslator(this); }
    MarkingTranslator(const MarkingTranslator&) = delete;
    MarkingTranslator& operator=(const MarkingTranslator&) = delete;

    // The marks are no pattern characters, so a marked file type still reads as a list of patterns.
    static QString marked(const QString& text) { return QStringLiteral("«") + text + QStringLiteral("»"); }
    static bool isMarked(const QString& text) {
        return text.startsWith(QStringLiteral("«")) && text.endsWith(QStringLiteral("»"));
    }

    bool isEmpty() const override { return false; }
    QString translate(const char *, const char *sourceText, const char * = nullptr, int = -1) const override {
        return marked(QString::fromUtf8(sourceText));
    }
};

} // namespace vextrel_test
