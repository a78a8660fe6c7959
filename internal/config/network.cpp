// Network access of the workspace-write sandbox: switched on for the skill
// and later undone exactly, by the state recorded when it was switched on.
#include <string>

#include "internal/config/editor.hpp"

namespace vq::config {

namespace {

// Switches one boolean on or puts it back by replacing a single byte range of the document. The
// public functions differ only in the state they pass to editWorkspaceNetwork: empty means enable,
// anything else says how to undo. That function builds the expected tree, takes byte offsets from
// locateNetwork, splices the text, then decodes the result and returns it only if it equals the
// expected tree. Failures come back as errors, exceptions included.
base::Error Layout(base::Error cause = {}) { return MakeError(kMsgLayout, std::move(cause)); }

const std::vector<std::string> kNetworkPath = {"sandbox_workspace_write", "network_access"};

// Joining the table path with the key makes a header, a dotted key and an inline entry all compare
// equal to kNetworkPath. Only a boolean is recorded; otherwise the offsets stay as they were. For
// a dotted key, keyOffset points at its first part.
void VisitNetwork(const std::vector<std::string>& table, const std::vector<ScanKeyPart>& key,
                  const ScanValue& value, networkLocation& loc) {
  std::vector<std::string> full = table;
  for (const auto& p : key) full.push_back(p.text);
  if (full == kNetworkPath && value.kind == ScanValueKind::Boolean && !key.empty()) {
    loc.keyOffset = static_cast<int64_t>(key[0].start);
    loc.valueOffset = static_cast<int64_t>(value.start);
  }
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// Gives the position after the next line break, or the document size when the last line has none.
// In "a\nb", offset 0 gives 2 and offset 2 gives 3.
int64_t afterLine(std::string_view document, int64_t offset) {
  if (offset < 0) offset = 0;
  if (static_cast<size_t>(offset) >= document.size()) return static_cast<int64_t>(document.size());
  size_t nl = document.find('\n', static_cast<size_t>(offset));
  return nl == std::string_view::npos ? static_cast<int64_t>(document.size()) : static_cast<int64_t>(nl + 1);
}

base::Result<networkLocation> locateNetwork(std::string_view document) {
  networkLocation loc;
  // Without any header this stays at the end of the document, which is then the place for new
  // text.
  loc.firstHeader = static_cast<int64_t>(document.size());
  ScanResult scan = ScanToml(document, false);
  std::vector<std::string> table;
  for (const auto& e : scan.expressions) {
    if (e.kind == ScanKind::TableHeader || e.kind == ScanKind::ArrayTableHeader) {
      // Array headers replace the current table too, so keys below them are not credited to an
      // earlier table.
      table = KeyTexts(e.key);
      if (e.key.empty()) return base::Fail(Layout());
      int64_t start = lineStart(document, static_cast<int64_t>(e.key[0].start));
      if (start < loc.firstHeader) loc.firstHeader = start;
      // Only the exact one-part header counts; a subtable header such as
      // [sandbox_workspace_write.x] does not.
      if (e.key.size() == 1 && e.key[0].text == "sandbox_workspace_write") loc.tableHeader = start;
      continue;
    }
    if (e.kind != ScanKind::KeyValue) continue;
    VisitNetwork(table, e.key, e.value, loc);
    if (table.empty() && e.key.size() == 1 && e.key[0].text == "sandbox_workspace_write" &&
        e.value.kind == ScanValueKind::InlineTable) {
      // Points just past the opening brace, where a new first entry can go.
      loc.inlineOpen = static_cast<int64_t>(e.value.start) + 1;
      for (const auto& kv : e.value.entries) VisitNetwork({"sandbox_workspace_write"}, kv.key, kv.value, loc);
    }
  }
  // Expressions read before a syntax error are still walked, but no offsets are returned once the
  // scan has reported one.
  if (scan.syntax_error) return base::Fail(MakeError(kMsgInvalidToml, scan.cause));
  return loc;
}

base::Result<NetworkEdit> editWorkspaceNetwork(std::string_view document, std::string_view state) {
  try {
    auto tree = decode(document);
    if (!tree) return base::Fail(tree.error());
    // The expected tree is a copy: s and n keep pointing into the original, so they describe the
    // state before the edit while es is changed.
    TomlValue expected = *tree;
    const TomlValue* s = tree->Find("sandbox_workspace_write");
    if (s && !s->IsTable()) return base::Fail(MakeError(kMsgUnexpectedType));
    if (!s) expected.table["sandbox_workspace_write"] = TomlValue::MakeTable();
    TomlValue& es = expected.table["sandbox_workspace_write"];
    const TomlValue* n = s ? s->Find("network_access") : nullptr;
    if (n && !n->IsBoolean()) return base::Fail(MakeError(kMsgUnexpectedType));
    bool on = n && n->boolean;
    bool enabling = state.empty();
    // Nothing to do when access is already on, or when an undo finds it no longer true. The empty
    // state tells the caller that there is nothing to record.
    if ((enabling && on) || (!enabling && !on)) return NetworkEdit{std::string(document), ""};

    auto loc = locateNetwork(document);
    if (!loc) return base::Fail(loc.error());
    const int64_t len = static_cast<int64_t>(document.size());
    int64_t cut_start = 0, cut_end = 0;
    std::string literal;
    if (n) {
      literal = n->boolean ? "true" : "false";
      // The bytes at the offset must spell the decoded value. This also stops the edit when the
      // scan found no position for a setting the decoder did see.
      if (loc->keyOffset < 0 || loc->valueOffset < 0 || loc->valueOffset > len ||
          document.substr(static_cast<size_t>(loc->valueOffset), literal.size()) != literal) {
        return base::Fail(Layout());
      }
      cut_start = loc->valueOffset;
      cut_end = loc->valueOffset + static_cast<int64_t>(literal.size());
    }
    std::string eol = detectEOL(document);
    std::string text;
    std::string new_state;
    // Entries of the table other than network_access.
    size_t others = s ? s->table.size() - (n ? 1 : 0) : 0;

    if (!enabling) {
      if (state == "false") {
        // Only the literal is replaced, so the spacing and any comment on the line survive.
        text = "false";
        es.table["network_access"] = TomlValue::MakeBoolean(false);
      } else if (state == "missing" || state == "new-table") {
        es.table.erase("network_access");
        const int64_t value_end = cut_end;
        if (loc->inlineOpen < 0) {
          cut_start = lineStart(document, loc->keyOffset);
          size_t hash = std::string_view::npos;
          int64_t line_end = afterLine(document, value_end);
          std::string_view rest =
              document.substr(static_cast<size_t>(value_end), static_cast<size_t>(line_end - value_end));
          // A comment after the value is kept: "network_access = true # note" leaves "# note".
          // Without one, the whole line goes, its break included.
          hash = rest.find('#');
          cut_end = hash != std::string_view::npos ? value_end + static_cast<int64_t>(hash) : line_end;
          if (others == 0) {
            if (loc->tableHeader >= 0) {
              int64_t header_end = afterLine(document, loc->tableHeader);
              std::string_view header_line = document.substr(static_cast<size_t>(loc->tableHeader),
                                                             static_cast<size_t>(header_end - loc->tableHeader));
              // The header is removed only if enabling added it, the key sits directly below it,
              // no other entries exist and the line carries nothing else. In all other cases the
              // table stays, even if empty, and the expected tree keeps it.
              if (state == "new-table" && header_end == cut_start &&
                  Trim(header_line) == "[sandbox_workspace_write]") {
                cut_start = loc->tableHeader;
                expected.table.erase("sandbox_workspace_write");
              }
            } else {
              // With no header, the dotted key was all that defined the table, so the table
              // disappears along with its line.
              expected.table.erase("sandbox_workspace_write");
            }
          }
        } else {
          // When this is the only entry, just the key and value are cut and the braces remain.
          cut_start = loc->keyOffset;
          if (others > 0) {
            int64_t p = value_end;
            while (p < len && (document[static_cast<size_t>(p)] == ' ' || document[static_cast<size_t>(p)] == '\t')) {
              ++p;
            }
            // The comma after the entry goes with it, plus one space: "{network_access = true, a =
            // 1}" becomes "{a = 1}".
            if (p < len && document[static_cast<size_t>(p)] == ',') {
              cut_end = p + 1;
              if (cut_end < len && document[static_cast<size_t>(cut_end)] == ' ') ++cut_end;
            } else {
              // As the last entry it takes the comma before it instead: "{a = 1, network_access =
              // true}" becomes "{a = 1}". If anything but spaces or tabs separates the two, the
              // edit gives up.
              int64_t b = loc->keyOffset;
              while (b > loc->inlineOpen &&
                     (document[static_cast<size_t>(b - 1)] == ' ' || document[static_cast<size_t>(b - 1)] == '\t')) {
                --b;
              }
              if (b - 1 < loc->inlineOpen || document[static_cast<size_t>(b - 1)] != ',') return base::Fail(Layout());
              cut_start = b - 1;
            }
          }
        }
      } else {
        return base::Fail(Layout());
      }
    } else {
      es.table["network_access"] = TomlValue::MakeBoolean(true);
      if (n) {
        // Access that is on has already returned above, so an existing value here is false.
        text = "true";
        new_state = "false";
      } else {
        new_state = "missing";
        bool outside_inline = true;
        if (s && loc->inlineOpen >= 0) {
          outside_inline = false;
          // Going in front of the other entries needs only a comma after the new one: "{a = 1}"
          // becomes "{network_access = true, a = 1}".
          cut_start = cut_end = loc->inlineOpen;
          text = "network_access = true";
          if (others > 0) text += ", ";
        } else if (s && loc->tableHeader >= 0) {
          cut_start = cut_end = afterLine(document, loc->tableHeader);
          text = "network_access = true" + eol;
        } else if (s) {
          // The table exists without its own header, for example through
          // "sandbox_workspace_write.a = 1". A dotted key must stand at the root, hence before the
          // first header.
          cut_start = cut_end = loc->firstHeader;
          text = "sandbox_workspace_write.network_access = true" + eol;
        } else {
          // Root keys all lie above the first header, so a table placed there cannot capture any
          // of them.
          cut_start = cut_end = loc->firstHeader;
          text = "[sandbox_workspace_write]" + eol + "network_access = true" + eol;
          new_state = "new-table";
        }
        // Text appended after a last line without a break needs one first: "a = 1" would otherwise
        // run into the new header. Inline entries stay on their line.
        if (outside_inline && cut_start > 0 && cut_start <= len && document[static_cast<size_t>(cut_start - 1)] != '\n') {
          text = eol + text;
        }
      }
    }
    // Checked before the casts to size_t, where a negative offset would turn into a huge one.
    if (!(0 <= cut_start && cut_start <= cut_end && cut_end <= len)) return base::Fail(Layout());
    std::string out(document.substr(0, static_cast<size_t>(cut_start)));
    out += text;
    out += document.substr(static_cast<size_t>(cut_end));
    auto check = decode(out);
    if (!check) return base::Fail(check.error());
    // Last guard: if the splice changed any other value, the new text is dropped and the caller
    // gets an error.
    if (!semanticallyEqual(*check, expected)) return base::Fail(MakeError(kMsgOwnership));
    return NetworkEdit{std::move(out), new_state};
  } catch (...) {
    return base::Fail(Layout(base::CaughtException()));
  }
}

// The caller must keep the returned state, since RestoreWorkspaceNetwork needs it to choose what
// to undo.
base::Result<NetworkEdit> EnableWorkspaceNetwork(std::string_view document) {
  return editWorkspaceNetwork(document, "");
}

base::Result<std::string> RestoreWorkspaceNetwork(std::string_view document, std::string_view state) {
  // Nothing recorded means enabling changed nothing, so there is nothing to
  // undo; the empty state must never reach the edit, where it means "enable".
  if (state.empty()) return std::string(document);
  // An unknown state fails only while access is on; with access off, the document comes back
  // unchanged before the state is compared.
  auto r = editWorkspaceNetwork(document, state);
  if (!r) return base::Fail(r.error());
  return std::move(r->bytes);
}

}  // namespace vq::config
