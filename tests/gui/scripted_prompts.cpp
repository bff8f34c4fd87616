#include "scripted_prompts.h"

#include <QDialog>

namespace tavorel::test {

namespace {

// Takes the next queued answer into `out`; false (and counted) when none was queued.
template <typename T>
bool take_answer(std::deque<T>& answers, T& out, int& unscripted) {
    if (answers.empty()) {
        ++unscripted;
        return false;
    }
    out = std::move(answers.front());
    answers.pop_front();
    return true;
}

std::optional<QString> take_text(std::deque<std::optional<QString>>& answers, int& unscripted) {
    std::optional<QString> out;
    take_answer(answers, out, unscripted);
    return out;
}

}  // namespace

void ScriptedPrompts::information(QWidget*, const QString& title, const QString& text) {
    shown.push_back({"information", title, text});
}

void ScriptedPrompts::warning(QWidget*, const QString& title, const QString& text) {
    shown.push_back({"warning", title, text});
}

void ScriptedPrompts::error(QWidget*, const QString& title, const QString& text) {
    shown.push_back({"error", title, text});
}

bool ScriptedPrompts::question(QWidget*, const QString& title, const QString& text) {
    shown.push_back({"question", title, text});
    bool yes = false;
    take_answer(questions, yes, unscripted);
    return yes;
}

std::optional<QString> ScriptedPrompts::text(QWidget*, const QString& title, const QString& label) {
    shown.push_back({"text", title, label});
    return take_text(texts, unscripted);
}

std::optional<QString> ScriptedPrompts::folder(QWidget*, const QString& title) {
    shown.push_back({"folder", title, {}});
    return take_text(folders, unscripted);
}

std::optional<QString> ScriptedPrompts::save_file(QWidget*, const gui::SaveFileRequest& request) {
    shown.push_back({"save_file", request.title, request.default_name});
    save_requests.push_back(request);
    return take_text(save_files, unscripted);
}

int ScriptedPrompts::exec(QDialog& dialog) {
    shown.push_back({"dialog", dialog.windowTitle(), {}});
    std::function<int(QDialog&)> action;
    return take_answer(dialogs, action, unscripted) ? action(dialog) : QDialog::Rejected;
}

}  // namespace tavorel::test
