/*
 * Checks the table that ties each kind of dev server to its port handling. The first test maps
 * command lines to kinds, the second turns a kind and a port into arguments, and the third walks
 * the table itself to hold its rows consistent with each other and with rule_for.
 */
#include <gtest/gtest.h>

#include <set>

#include "project/dev_server_rules.h"

namespace {

using project::DevServerKind;
using K = DevServerKind;

TEST(ProjectDevServerRules, RecognisesTheKindOfACommand) {
    struct Case {
        const char* command;
        K kind;
    };
    // Rows with two candidates fix which one wins: "vite && astro dev" is Vite, and "npx tauri dev
    // --config next dev" is Tauri although "next dev" appears in it. "vite build" is no server,
    // yet it does not hide a "vite preview" later in the same line.
    const Case cases[] = {
        {"", K::Generic},
        {"npm run dev", K::Generic},
        {"next build", K::Generic},
        {"next dev", K::Next},
        {"Next Dev", K::Next},
        {"next start -p 3000", K::Next},
        {"vite", K::Vite},
        {"VITE", K::Vite},
        {"vite --host", K::Vite},
        {"vite build", K::Generic},
        {"vite build && vite preview", K::Vite},
        {"react-scripts start", K::ReactScripts},
        {"astro dev", K::Astro},
        {"astro preview", K::Astro},
        {"vite && astro dev", K::Vite},
        {"nuxt dev", K::Nuxt},
        {"nuxt preview", K::Nuxt},
        {"webpack serve", K::Webpack},
        {"webpack-dev-server --open", K::Webpack},
        {"uvicorn main:app --reload", K::Uvicorn},
        {"gunicorn app:app", K::Uvicorn},
        {"fastapi run main.py", K::Uvicorn},
        {"fastapi dev main.py", K::Uvicorn},
        {"next dev && uvicorn x", K::Next},
        {"python manage.py runserver 0.0.0.0:8000", K::Django},
        {"django-admin runserver", K::Django},
        {"npx serve@latest out", K::Serve},
        {"serve -s build", K::Serve},
        {"npm run serve", K::Generic},  // a script name, not the program
        {"npx\u3000serve", K::Serve},   // ideographic space separates words too
        {"reserve", K::Generic},
        {"preserve-cache", K::Generic},
        {"npm run serve:docs", K::Generic},
        {"tauri dev", K::Tauri},
        {"npx tauri dev --config next dev", K::Tauri},
        {"cargo tauri start", K::Tauri},
        // Only a full lower-case mapping: İ becomes "i" and a combining dot, so no "vite" is left.
        {"V\u0130TE", K::Generic},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(project::detect_dev_server_kind(c.command), c.kind) << c.command;
    }
}

TEST(ProjectDevServerRules, WritesPortArgumentsFromTheTemplate) {
    struct Case {
        K kind;
        std::uint16_t port;
        const char* args;
    };
    // The port is written as given, with no range check: 0 becomes "--port 0" and 65535 passes
    // unchanged. Empty text means there is no argument to add; for ReactScripts the port goes
    // through the environment instead.
    const Case cases[] = {
        {K::Vite, 3000, "--port 3000 --strictPort"},
        {K::Django, 8001, "127.0.0.1:8001"},
        {K::Angular, 4201, "--port 4201"},
        {K::Flask, 5001, "--port 5001"},
        {K::PythonHttpServer, 8001, "8001"},
        {K::Serve, 80, "-l 80"},
        {K::Next, 65535, "-p 65535"},
        {K::Astro, 0, "--port 0"},
        {K::Tauri, 1420, ""},
        {K::ReactScripts, 3000, ""},
        {K::Generic, 3000, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(project::port_args_for_kind(c.kind, c.port), c.args);
    }
}

TEST(ProjectDevServerRules, TableHoldsOneRowPerKindAndEndsWithTheCatchAll) {
    auto rules = project::rules();
    std::set<K> kinds;
    for (const auto& rule : rules) {
        // insert reports false for a kind already seen, so a second row for the same kind fails
        // here.
        EXPECT_TRUE(kinds.insert(rule.kind).second);
        // Compares addresses, not contents: rule_for must return the table's own row, and rules()
        // must be a view of that table, since a copy would fail.
        EXPECT_EQ(&project::rule_for(rule.kind), &rule);
        // Every kind that takes a port has a way to be handed one.
        if (rule.accepts_port) {
            EXPECT_TRUE(rule.port_via_env || !rule.port_args.empty());
        }
        // Tauri and Generic are the two kinds without a default port; a new kind without one has
        // to be added to this condition.
        EXPECT_EQ(rule.default_port.has_value(), rule.kind != K::Tauri && rule.kind != K::Generic);
    }
    // Adding or removing a kind means changing this number.
    EXPECT_EQ(kinds.size(), 14U);
    // Generic has to stay last, as it stands for commands that no other row recognises.
    EXPECT_EQ(rules.back().kind, K::Generic);
    EXPECT_FALSE(project::rule_for(K::Tauri).accepts_port);
    EXPECT_TRUE(project::rule_for(K::ReactScripts).port_via_env);
    EXPECT_EQ(project::rule_for(K::Webpack).default_port, 8080);
    EXPECT_EQ(project::rule_for(K::Astro).default_port, 4321);
}

}  // namespace
