// Inventory of index rows and rollout files, their families, and the plan of
// one family into a journal with staged copies.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "internal/base/crypto.hpp"
#include "internal/base/path.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/syserror.hpp"
#include "internal/probe/history.hpp"
#include "internal/probe/history_io.hpp"

namespace vq::probe {

namespace fs = std::filesystem;
namespace np = base::path::native;

namespace {

fs::path fsPath(std::string_view utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}
std::string utf8(const fs::path& p) {
  auto s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// Adds files to the inventory once per path key, so a file reached from a row and again by the
// folder walk is the same node. The map's raw pointers stay valid because the inventory owns the
// nodes through unique_ptr, even when its vector grows or is sorted.
struct NodeIndex {
  historyInventory& inv;
  std::string home;
  std::map<std::string, historyNode*> by_key;

  base::Result<historyNode*> add(std::string_view path) {
    std::string p(path);
    if (!np::IsAbs(p)) {
      std::error_code ec;
      p = utf8(fs::absolute(fsPath(p), ec));
    }
    p = np::Clean(p);
    std::string key = historyPathKey(p);
    // The lookup comes before the checks, so a known file is not opened again. A file that fails
    // them is not remembered and is tried afresh if met again.
    if (auto it = by_key.find(key); it != by_key.end()) return it->second;
    if (auto e = checkHistoryFile(home, p)) return base::Fail(e);
    auto h = firstHeader(p);
    if (!h) return base::Fail(h.error());
    std::string physical = physicalID(p, h->id, h->rollout_id);
    // The id later names a receipt file in the journal, so a node is made only when the id has the
    // expected form.
    if (!matchHistoryID(physical)) return base::Fail(migrationError("ID"));
    auto node = std::make_unique<historyNode>();
    node->path = p;
    node->physical = physical;
    node->header = std::move(*h);
    historyNode* raw = node.get();
    inv.nodes.push_back(std::move(node));
    by_key[key] = raw;
    return raw;
  }

  // Depth first in name order; an error stops the walk of this top folder.
  base::Error walk(const std::string& dir) {
    if (auto e = safeio::CheckPath(dir)) return e;
    std::error_code ec;
    std::vector<std::string> names;
    fs::directory_iterator it(fsPath(dir), ec);
    if (ec) return base::ErrnoError("history.scan", ec.value());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return base::ErrnoError("history.scan", ec.value());
      names.push_back(utf8(it->path().filename()));
    }
    // A failed increment turns the iterator into the end iterator and the loop just stops, so the
    // error has to be looked at here as well.
    if (ec) return base::ErrnoError("history.scan", ec.value());
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      std::string p = np::Join(dir, n);
      // Links are not followed: a link to a folder is not a directory here and is not walked.
      auto st = fs::symlink_status(fsPath(p), ec);
      // An entry that vanished between the listing and this call is skipped, not treated as a
      // failed scan.
      if (ec && (ec == std::errc::no_such_file_or_directory)) continue;
      if (ec) return base::ErrnoError("history.scan", ec.value());
      if (st.type() == fs::file_type::not_found) continue;
      if (st.type() == fs::file_type::directory) {
        if (auto e = walk(p)) return e;
        continue;
      }
      if (n.ends_with(".jsonl") || n.ends_with(".jsonl.zst")) {
        auto added = add(p);
        // A file that cannot be read is left out of the inventory; one behind
        // a link is left alone too, and counted.
        if (!added && migrationCode(added.error()) == "E_THREAD_MIGRATION_PATH") {
          std::string key = rolloutFileID(n);
          if (key.empty()) key = np::Rel(home, p).value_or(p);
          // emplace keeps a problem already stored under this key, such as one recorded for a row.
          inv.problems.emplace(key, added.error());
        }
      }
    }
    return {};
  }
};

struct loadedOrigin {
  bool exists = false;
  std::string bytes;
  originalProvider origin;
};

}  // namespace

// The id given by the rollout wins, then the one in the file name, then the header's. A file can
// thus have a physical id that differs from the logical id in its header.
std::string physicalID(std::string_view path, std::string_view header_id, std::string_view rollout_id) {
  if (!rollout_id.empty()) return std::string(rollout_id);
  std::string id = rolloutFileID(np::Base(path));
  if (!id.empty()) return id;
  return std::string(header_id);
}

// Paths that differ only in the case of ASCII letters share one key; other letters are compared as
// they are.
std::string historyPathKey(std::string_view path) { return base::ToLowerAscii(np::Clean(path)); }

// Joins rows to files in three passes: by the path each row leads to, by walking the two session
// folders, and by header id for the rows left over. Parents are linked last, when all nodes are
// known. Problems are stored by key and do not stop the inventory.
historyInventory inventoryHistories(std::string_view home, const std::vector<historyThread>& rows) {
  historyInventory inv;
  NodeIndex idx{inv, std::string(home), {}};
  std::vector<historyThread> unresolved;
  for (const auto& row : rows) {
    auto path = actualRollout(home, row);
    base::Result<historyNode*> node = path ? idx.add(*path) : base::Result<historyNode*>(base::Fail(path.error()));
    if (!node) {
      inv.problems[row.id] = node.error();
      unresolved.push_back(row);
      continue;
    }
    (*node)->threads.push_back(row);
  }
  for (std::string_view top : {"sessions", "archived_sessions"}) {
    std::string dir = np::Join(home, top);
    std::error_code ec;
    auto st = fs::symlink_status(fsPath(dir), ec);
    if (!ec && st.type() == fs::file_type::not_found) continue;
    if (ec && ec == std::errc::no_such_file_or_directory) continue;
    base::Error e = ec ? base::ErrnoError("history.scan", ec.value()) : idx.walk(dir);
    // Nodes found before the walk failed stay in the inventory; the "scan:" key tells that the
    // folder was not read to its end.
    if (e) inv.problems["scan:" + std::string(top)] = e;
  }
  for (const auto& row : unresolved) {
    std::vector<historyNode*> match;
    for (auto& n : inv.nodes) {
      if (n->header.id == row.id) match.push_back(n.get());
    }
    auto problem = inv.problems.find(row.id);
    // Exactly one file with the row's id settles it and clears the problem. With two or more the
    // choice would be a guess, so the problem stays.
    if (match.size() == 1) {
      match[0]->threads.push_back(row);
      if (problem != inv.problems.end()) inv.problems.erase(problem);
    } else if (match.empty() && problem != inv.problems.end() &&
               migrationCode(problem->second) == "E_THREAD_MIGRATION_MISSING_FILE") {
      // Only a missing file makes a row index-only; a row whose file exists but failed a check
      // keeps its problem.
      inv.index_only.push_back(row);
      inv.problems.erase(problem);
    }
  }
  std::map<std::string, std::vector<historyNode*>> by_physical;
  for (auto& n : inv.nodes) by_physical[n->physical].push_back(n.get());
  for (auto& n : inv.nodes) {
    // Every holder of a shared physical id is marked, not only the later ones, because bases and
    // mappings are looked up by that id.
    if (by_physical[n->physical].size() > 1) n->problem = migrationError("AMBIGUOUS_PHYSICAL_ID");
    if (n->header.base) {
      auto it = by_physical.find(n->header.base->thread_id);
      if (it != by_physical.end() && it->second.size() == 1) {
        historyNode* parent = it->second[0];
        n->parent = parent;
        // The link is stored in both directions, so a family can be collected from any of its
        // members.
        n->neighbors.push_back(parent);
        parent->neighbors.push_back(n.get());
      } else {
        // A base that cannot be tied to a single file blocks the node: its end offset could not be
        // carried over to the rewritten parent.
        n->problem = migrationError("MISSING_OR_AMBIGUOUS_BASE");
      }
    }
  }
  // Sorting gives an order that does not depend on rows or folders. Only the owning pointers move,
  // so the parent and neighbor links stay valid.
  std::sort(inv.nodes.begin(), inv.nodes.end(), [](const auto& a, const auto& b) { return a->path < b->path; });
  return inv;
}

// Builds the new header line from two kinds of edits: the provider, and the end offset in the
// parent, which moves when the parent's own header changes length. The parent must already be in
// mappings. The returned edits use positions in the old line.
base::Result<Rewrite> rewriteFamilyHeader(std::string_view line, const historyNode& node,
                                          std::string_view new_provider, const historyMappings& mappings) {
  auto r = rewriteHistory(line, node.header.id, node.header.provider, new_provider);
  if (!r) return base::Fail(r.error());
  struct Replacement {
    histEdit edit;
    std::string value;
  };
  std::vector<Replacement> reps;
  for (const auto& e : r->edits) reps.push_back({e, base::JsonQuote(new_provider)});
  if (node.header.base) {
    auto m = mappings.find(node.header.base->thread_id);
    // A missing entry means the parent was not planned before this child.
    if (m == mappings.end()) return base::Fail(migrationError("BASE_ORDER"));
    int64_t e = node.header.base->end_byte_offset;
    // The offset counts bytes of the parent before its rewrite; one equal to the size, the very
    // end, is allowed.
    if (e < 0 || e > m->second.size) return base::Fail(migrationError("OFFSET_RANGE"));
    auto moved = shiftOffset(e, m->second.size, m->second.edits);
    if (!moved) return base::Fail(moved.error());
    // An unchanged offset adds no edit, so its bytes stay exactly as they were.
    if (*moved != e) {
      std::string_view first = line.substr(0, line.find('\n'));
      auto span = nestedSpan(first, {"payload", "history_base", "end_byte_offset"});
      if (!span) return base::Fail(span.error());
      std::string value = std::to_string(*moved);
      // The 0 is only a placeholder; the real delta is worked out when the edits are applied.
      reps.push_back({{span->start, span->end, 0}, value});
    }
  }
  // The copy loop below goes forward once, so the edits must be in order of position, whichever
  // field comes first in the line.
  std::sort(reps.begin(), reps.end(), [](const auto& a, const auto& b) { return a.edit.start < b.edit.start; });
  Rewrite out;
  int64_t pos = 0;
  for (auto& rep : reps) {
    if (rep.edit.start < pos) return base::Fail(migrationError("EDIT_OVERLAP"));
    out.bytes.append(line.substr(pos, rep.edit.start - pos));
    out.bytes.append(rep.value);
    // The delta is new length minus old. If offset 992 at bytes 120 to 123 becomes 1000, 4 bytes
    // replace 3 and the delta is 1.
    out.edits.push_back({rep.edit.start, rep.edit.end,
                         static_cast<int64_t>(rep.value.size()) - (rep.edit.end - rep.edit.start)});
    pos = rep.edit.end;
  }
  out.bytes.append(line.substr(pos));
  return out;
}

base::Result<receiptRead> historyJob::receipt(std::string_view chat_id) {
  if (!matchHistoryID(chat_id)) return base::Fail(migrationError("ID"));
  auto snap = safeio::ReadLimit(np::Join(np::Join(journal, "origins"), std::string(chat_id) + ".json"), kJournalLimit);
  if (!snap) return base::Fail(snap.error());
  receiptRead out;
  // No receipt is a normal answer with exists false; one that cannot be decoded or does not fit
  // the chat is an error.
  if (!snap->exists) return out;
  auto o = decodeOrigin(snap->bytes);
  if (!o || !o->valid(chat_id)) return base::Fail(migrationError("ORIGIN"));
  out.exists = true;
  out.bytes = std::move(snap->bytes);
  out.origin = std::move(*o);
  return out;
}

// Plans one family for the target without touching the live files or the index: staged copies go
// beside the files, and the intent lists the old and new state of files, rows and receipts. Any
// target other than the install provider means uninstall. An empty intent means there is nothing
// to do.
base::Result<familyIntent> historyJob::planFamily(const std::vector<historyNode*>& nodes,
                                                  const historyThread* index_only, std::string_view target) {
  const bool install = target == kInstallProvider;
  familyIntent intent;
  intent.target = std::string(target);
  std::map<const historyNode*, int> state;  // 1 in planning, 2 planned
  historyMappings mappings;
  std::map<std::string, familyReceipt> receipts;
  // Kept apart from intent.files because a plan can fail after a copy is written but before its
  // file is added there.
  std::vector<familyFile> made;  // files whose candidates this plan wrote
  done_planned.clear();

  auto loadOrigin = [&](const std::string& rel, std::string_view expected) -> base::Result<loadedOrigin> {
    auto snap = safeio::ReadLimit(np::Join(journal, rel), kJournalLimit);
    if (!snap) return base::Fail(snap.error());
    loadedOrigin out;
    if (!snap->exists) return out;
    auto o = decodeOrigin(snap->bytes);
    if (!o || !o->valid(expected)) return base::Fail(migrationError("ORIGIN"));
    out.exists = true;
    out.bytes = std::move(snap->bytes);
    out.origin = std::move(*o);
    return out;
  };
  // Uninstall plans to remove an existing receipt. Install only adds a missing one, so a repeated
  // install cannot overwrite the first recorded origin.
  auto originChange = [&](const std::string& rel, const loadedOrigin& loaded, const originalProvider& record) {
    if (!install) {
      if (loaded.exists) receipts[rel] = familyReceipt{rel, {true, loaded.bytes}, {}};
      return;
    }
    // If both the row and the header are already on the install provider there is no earlier value
    // to record. One of them being different is enough for a receipt.
    if (!loaded.exists && !(record.provider == kInstallProvider && record.header == kInstallProvider)) {
      receipts[rel] = familyReceipt{rel, {}, {true, originJson(record)}};
    }
  };
  auto originRel = [](std::string_view folder, std::string_view id) {
    return np::Join(folder, std::string(id) + ".json");
  };

  // The index-only row or a chat of a node.
  auto planChat = [&](const historyThread& row, const historyNode* node) -> base::Error {
    if (!matchHistoryID(row.id) || !matchHistoryName(row.provider)) return migrationError("ID_OR_PROVIDER");
    std::string rel = originRel("origins", row.id);
    auto loaded = loadOrigin(rel, row.id);
    if (!loaded) return loaded.error();
    std::string provider;
    if (install) {
      provider = std::string(target);
    } else {
      // On uninstall, rows of other providers are left alone, path included.
      if (row.provider != kInstallProvider) return {};
      provider = loaded->exists ? loaded->origin.uninstallIndex() : std::string(kRestoreProvider);
    }
    // An index-only row has no header, so its own provider stands in for it.
    originChange(rel, *loaded, {row.id, row.provider, node ? node->header.provider : row.provider});
    historyThread after = row;
    after.provider = provider;
    if (node) {
      // A row that was matched by header id may lead elsewhere or nowhere; it is pointed at the
      // node's file.
      auto actual = actualRollout(home, row);
      if (!actual || historyPathKey(*actual) != historyPathKey(node->path)) after.path = node->path;
    }
    if (!(after == row)) intent.threads.push_back({row, after});
    return {};
  };

  // Plans the parent first, since the child's header needs the parent's mapping. A node reached
  // from several children is planned once.
  std::function<base::Error(historyNode*)> planNode = [&](historyNode* node) -> base::Error {
    // The reference survives the recursive call because std::map does not move its elements on
    // insertion.
    int& s = state[node];
    if (s == 2) return {};
    // Coming back to a node still in planning means the bases form a loop, for example a file
    // based on itself.
    if (s == 1) return migrationError("DEPENDENCY_CYCLE");
    s = 1;
    if (node->problem) return node->problem;
    if (node->parent) {
      if (auto e = planNode(node->parent)) return e;
    }
    if (!matchHistoryName(node->header.provider)) return migrationError("HEADER_PROVIDER");
    if (auto e = checkHistoryFile(home, node->path)) return e;
    std::error_code ec;
    auto st = fs::symlink_status(fsPath(node->path), ec);
    if (ec) return familyError("READ", base::ErrnoError("history.stat", ec.value()));
    if (st.type() != fs::file_type::regular) return migrationError("NOT_REGULAR");
    std::string prel = originRel("physical-origins", node->physical);
    auto phys = loadOrigin(prel, node->physical);
    if (!phys) return phys.error();

    std::string header_provider = node->header.provider;
    std::string provider;
    // On uninstall a header of another provider stays. Otherwise the file's own receipt decides,
    // then the receipt of its first chat, and last the restore provider.
    if (install) {
      provider = std::string(target);
    } else if (header_provider != kInstallProvider) {
      provider = header_provider;
    } else if (phys->exists) {
      provider = phys->origin.header;
    } else if (!node->threads.empty()) {
      auto first = receipt(node->threads.front().id);
      if (!first) return first.error();
      provider = first->exists && !first->origin.header.empty() ? first->origin.header : std::string(kRestoreProvider);
    } else {
      provider = std::string(kRestoreProvider);
    }

    familyFile file;
    file.path = node->path;
    file.physical = node->physical;
    file.logical = node->header.id;
    // Parents were added during the recursion above, so this number is the file's index in
    // intent.files.
    file.number = static_cast<int64_t>(intent.files.size());
    file.provider = provider;
    int64_t size = 0;
    std::vector<histEdit> edits;
    // A header already on its provider may come from a run stopped between
    // the file and the index: its offsets are checked against the lines.
    const bool moved = provider == header_provider;
    std::vector<int64_t> line_ends;
    bool realign = moved;
    const std::string key = historyPathKey(node->path);
    doneFile done;
    auto ledger = done_before.find(key);
    auto now = moved && ledger != done_before.end() ? safeio::StateOf(node->path)
                                                    : base::Result<std::optional<safeio::FileState>>(std::nullopt);
    // Size and modification time must both match the ledger. An unreadable state or a missing
    // entry leads to the full check below.
    if (now && *now && (**now).size == ledger->second.size && (**now).mtime == ledger->second.mtime) {
      // Proven on this target by an earlier run and untouched since.
      done = ledger->second;
      // Equal hashes mark the file as unchanged. No edits are recorded either, so offsets in child
      // files stay where they are.
      file.old_hash = file.new_hash = done.hash;
      size = done.decoded;
      realign = false;
    } else {
      auto staged = stageBeside(*node, provider, mappings, !moved, moved ? &line_ends : nullptr);
      if (!staged) return staged.error();
      file.old_hash = staged->old_hash;
      file.new_hash = staged->new_hash;
      file.candidate = staged->candidate;
      size = staged->size;
      edits = std::move(staged->edits);
      // Noted at once, so a failure in any later step can still discard this copy.
      if (!file.candidate.empty()) made.push_back(file);
      // With 1000 bytes and an edit of +8 the ledger gets 1008, the size a later run takes for the
      // mapping when it skips the file.
      int64_t after = size;  // the content's length once rewritten
      for (const auto& e : edits) after += e.delta;
      done = doneFile{node->path, staged->state.size, staged->state.mtime, after, file.new_hash};
    }
    done_planned[key] = done;
    // The mapping pairs the size before the rewrite with the edits; children planned later check
    // and shift their offsets against it.
    mappings[node->physical] = historyMapping{size, edits};
    auto old_pos = getPositions(ctx, *db, node->physical);
    if (!old_pos) return old_pos.error();
    file.old_pos = *old_pos;
    file.new_pos = *old_pos;
    // Realigning comes before the shift, which then works on the corrected positions.
    if (realign) {
      auto ordinals = getOrdinals(ctx, *db, node->physical);
      if (!ordinals) return ordinals.error();
      file.new_pos = realignPositions(*old_pos, *ordinals, line_ends);
    }
    if (!edits.empty()) {
      auto shifted = translate(file.new_pos, size, edits);
      if (!shifted) return shifted.error();
      file.new_pos = std::move(*shifted);
    }
    intent.files.push_back(std::move(file));
    // The origin is recorded only when the header really changes provider.
    if (provider != header_provider) originChange(prel, *phys, {node->physical, header_provider, header_provider});
    for (const auto& row : node->threads) {
      if (auto e = planChat(row, node)) return e;
    }
    s = 2;
    return {};
  };

  auto plan = [&]() -> base::Error {
    if (index_only) {
      if (auto e = planChat(*index_only, nullptr)) return e;
    }
    for (auto* n : nodes) {
      if (auto e = planNode(n)) return e;
    }
    bool changes = !intent.threads.empty();
    // Equal content is not enough to call a file unchanged: stored positions that need moving
    // count as a change too. One change anywhere keeps the whole family in the plan.
    for (const auto& f : intent.files) changes = changes || f.old_hash != f.new_hash || !(f.old_pos == f.new_pos);
    // Receipts are copied into the intent only after this point, so a plan without changes does
    // not write or remove any.
    if (!changes) {
      intent.files.clear();
      intent.threads.clear();
      return {};
    }
    for (auto& [rel, r] : receipts) intent.receipts.push_back(std::move(r));
    return {};
  };
  if (auto e = plan()) {
    // Copies that no journal names are never read again.
    familyIntent staged;
    staged.files = made;
    discardStaged(staged);
    // Entries of a failed plan must not be taken for files proven to be on the target.
    done_planned.clear();
    return base::Fail(e);
  }
  // Nothing will be applied, so the copies made along the way have no further use. The ledger
  // entries stay, as the files were found to be in order.
  if (intent.Empty()) discardStaged(familyIntent{kBesideFamily, "", "", made, {}, {}});
  return intent;
}

// A staged plan has its copies in one folder and loses it whole; otherwise the copies lie beside
// the files and are released through the intent.
void historyJob::discardStaged(const familyIntent& intent) {
  if (intent.version == kStagedFamily) {
    dropPlanFolder(intent.dir);
    return;
  }
  releaseStagedCandidates(ctx, journal, intent);
}

// Removes a plan folder unless the pending journal names it, since that journal may still need the
// copies.
void historyJob::dropPlanFolder(std::string_view dir) {
  // The name must have the expected form before it is joined to the journal path, because the
  // whole tree below it is deleted.
  if (!matchBackupDir(dir)) return;
  auto pending = safeio::ReadLimit(np::Join(journal, "pending-family.json"), kJournalLimit);
  if (!pending) return;  // unreadable: leave the folder, a replay may need it
  if (pending->exists) {
    auto named = decodeFamily(pending->bytes);
    // A pending journal that cannot be decoded might name this folder, so that also keeps it.
    if (!named || named->dir == dir) return;
  }
  (void)safeio::RemoveTree(np::Join(journal, dir));  // what stays is swept by a later run
}

}  // namespace vq::probe
