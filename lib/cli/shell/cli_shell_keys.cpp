/*
 * Routes a key through the completion menu and then the line editor, stopping at the first handler
 * that consumes it.
 */
#include "cli_shell_completions.h"
#include "cli_shell_i.h"
#include "cli_shell_line.h"

namespace {

// Order must follow the component indexes, since both arrays share one index.
const CliShellKeyComboSet* const component_key_combo_sets[CliShellComponentCount] = {
    &cli_shell_completions_key_combo_set,
    &cli_shell_line_key_combo_set,
};

}  // namespace

void cli_shell_dispatch_key(void* const components[CliShellComponentCount], CliKeyCombo combo) {
    for(size_t c = 0; c < CliShellComponentCount; c++) {
        const CliShellKeyComboSet* set = component_key_combo_sets[c];
        void* component = components[c];
        for(size_t r = 0; r < set->count; r++) {
            const CliShellKeyComboRecord& record = set->records[r];
            // A matching record that declines the key does not end the search.
            if(record.combo.modifiers == combo.modifiers && record.combo.key == combo.key &&
               record.action(combo, component)) {
                return;
            }
        }
        if(set->fallback && set->fallback(combo, component)) return;
    }
}
