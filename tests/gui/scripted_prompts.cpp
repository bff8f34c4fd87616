/*
 * Implements the scripted answers: every prompt first goes through show, which records it in shown
 * and calls the while_shown hook, and prompts that need an answer then take the front of their own
 * queue. Because the hook runs before the answer is taken, an answer it queues is used for the
 * prompt that is showing. An empty queue adds one to unscripted and leaves the caller's default in
 * place, so a question answers no, a chooser returns nothing and a dialog is rejected. folder and
 * folder_at share the folders queue.
 */
#include "scripted_prompts.h"

#include <QDialog>

namespace tavorel::test {

namespace {

// Takes the next queued answer into `out`; false (and counted) when none was queued.
template <typename T>
bool take_answer(std::deque<T>& answers, T& out, int& unscripted) {
    // Nothing queued: only the counter changes, and out keeps the value the caller gave it.
    if (answers.empty()) {
        ++unscripted;
        return false;
    }
    // Answers are taken first-in, first-out, so the test queues them in the order the prompts will
    // appear.
    out = std::move(answers.front());
    answers.pop_front();
    return true;
}

std::optional<QString> take_text(std::deque<std::optional<QString>>& answers, int& unscripted) {
    // Starts empty, so a missing answer reads as "nothing chosen".
    std::optional<QString> out;
    take_answer(answers, out, unscripted);
    return out;
}

}  // namespace

void ScriptedPrompts::show(Shown box) {
    shown.push_back(box);
    // The hook gets the box after it is recorded, so it can already see it in shown.
    if (while_shown) while_shown(box);
}

void ScriptedPrompts::information(QWidget*, const QString& title, const QString& text) {
    show({"information", title, text});
}

void ScriptedPrompts::warning(QWidget*, const QString& title, const QString& text) {
    show({"warning", title, text});
}

void ScriptedPrompts::error(QWidget*, const QString& title, const QString& text) {
    show({"error", title, text});
}

void ScriptedPrompts::text_box(QWidget*, const QString& title, const QString& text) {
    show({"text_box", title, text});
}

bool ScriptedPrompts::question(QWidget*, const QString& title, const QString& text) {
    show({"question", title, text});
    // The default that stays when no answer is queued, so an unscripted question counts as no.
    bool yes = false;
    take_answer(questions, yes, unscripted);
    return yes;
}

std::optional<QString> ScriptedPrompts::text(QWidget*, const QString& title, const QString& label) {
    show({"text", title, label});
    return take_text(texts, unscripted);
}

std::optional<QString> ScriptedPrompts::folder(QWidget*, const QString& title) {
    show({"folder", title, {}});
    return take_text(folders, unscripted);
}

std::optional<QString> ScriptedPrompts::folder_at(QWidget*, const QString& title,
                                                  const QString& start_dir) {
    // Recorded with the same kind as folder and answered from the same queue; the start folder
    // goes into text.
    show({"folder", title, start_dir});
    return take_text(folders, unscripted);
}

std::optional<QString> ScriptedPrompts::open_file(QWidget*, const gui::OpenFileRequest& request) {
    show({"open_file", request.title, request.start_dir});
    return take_text(open_files, unscripted);
}

std::optional<QString> ScriptedPrompts::save_file(QWidget*, const gui::SaveFileRequest& request) {
    show({"save_file", request.title, request.default_name});
    // Kept before the answer is taken, so the request can be checked even when the dialog is
    // cancelled.
    save_requests.push_back(request);
    return take_text(save_files, unscripted);
}

int ScriptedPrompts::exec(QDialog& dialog) {
    show({"dialog", dialog.windowTitle(), {}});
    std::function<int(QDialog&)> action;
    // A queued action decides the result and may change the dialog before returning; without one
    // the dialog counts as rejected.
    return take_answer(dialogs, action, unscripted) ? action(dialog) : QDialog::Rejected;
}

}  // namespace tavorel::test
