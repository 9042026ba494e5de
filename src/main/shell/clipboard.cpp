#include "clipboard.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QString>

namespace ambly {

namespace {
constexpr qsizetype kReadLimit = 200;
}

void copy_text(const std::string& text) {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(QString::fromStdString(text));
}

std::string read_clipboard() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) return {};
    // Characters are code points: a pair of UTF-16 surrogates counts once.
    const QList<uint> code_points = clipboard->text().toUcs4();
    const QList<uint> first = code_points.first(std::min(code_points.size(), kReadLimit));
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(first.constData()), first.size()).toStdString();
}

void register_clipboard_commands(HostContext& ctx) {
    CommandTable& table = ctx.commands;
    table.add("copy_text", {{"text", ArgType::Text}}, [](const Args& a) {
        copy_text(a.text("text"));
        return Reply();
    });
    table.add("read_clipboard", {}, [](const Args&) { return Reply(json(read_clipboard())); });
}

}  // namespace ambly
