#pragma once

#include <string>
#include <vector>

#include "backup_app/history/history.h"

// History records as people read them, in the window's "Histórico" box and on the command line.
namespace tavorel::job {

// "{ts} • {OK|ERRO} • {profile} • {n} arquivo(s) • {size} • {time} • ignorados {n}", followed by
// "  Local: ..." and "  FTP: ..." when the record names those outputs. The file count, size and
// time appear only when the record has them (records written before they were kept do not);
// the other values show as stored.
std::vector<std::string> history_record_lines(const history::Record& record);

}  // namespace tavorel::job
