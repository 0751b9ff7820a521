// Project folders shaped like the output of the generators of real frameworks whose own tools
// have a `serve` subcommand or whose app lives outside the file names a tool guesses: Vue CLI 5,
// Docusaurus 3, Gatsby 5, create-react-app, Storybook in a Vite app, Starlette, Flask apps outside
// app.py, and the members and root of pnpm and yarn workspaces. Each writes the files its
// generator writes (trimmed to what the launcher and the framework read) into an existing folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/files.h"

namespace framework_projects {

namespace fs = std::filesystem;
using testing_support::write_text;

// `vue create` (Vue CLI 5, npm).
inline void vue_cli(const fs::path& dir) {
    write_text(dir / "package.json", R"({
  "name": "vue-app",
  "version": "0.1.0",
  "private": true,
  "scripts": {
    "serve": "vue-cli-service serve",
    "build": "vue-cli-service build",
    "lint": "vue-cli-service lint"
  },
  "dependencies": {"core-js": "^3.8.3", "vue": "^3.2.13"},
  "devDependencies": {"@vue/cli-service": "~5.0.0"}
})");
    write_text(dir / "package-lock.json", R"({"name": "vue-app", "lockfileVersion": 3})");
    write_text(dir / "vue.config.js",
               "const { defineConfig } = require('@vue/cli-service')\n"
               "module.exports = defineConfig({ transpileDependencies: true "
               "})\n");
}

// `npx create-docusaurus@latest my-website classic` (Docusaurus 3).
inline void docusaurus(const fs::path& dir) {
    write_text(dir / "package.json", R"({
  "name": "my-website",
  "version": "0.0.0",
  "private": true,
  "scripts": {
    "docusaurus": "docusaurus",
    "start": "docusaurus start",
    "build": "docusaurus build",
    "swizzle": "docusaurus swizzle",
    "deploy": "docusaurus deploy",
    "clear": "docusaurus clear",
    "serve": "docusaurus serve",
    "write-translations": "docusaurus write-translations",
    "write-heading-ids": "docusaurus write-heading-ids"
  },
  "dependencies": {"@docusaurus/core": "3.5.2", "@docusaurus/preset-classic": "3.5.2"}
})");
    write_text(dir / "package-lock.json", R"({"name": "my-website", "lockfileVersion": 3})");
    write_text(dir / "docusaurus.config.js", "export default { title: 'My Site' };\n");
}

// `npm init gatsby` (Gatsby 5).
inline void gatsby(const fs::path& dir) {
    write_text(dir / "package.json", R"({
  "name": "my-gatsby-site",
  "private": true,
  "scripts": {
    "develop": "gatsby develop",
    "start": "gatsby develop",
    "build": "gatsby build",
    "serve": "gatsby serve",
    "clean": "gatsby clean"
  },
  "dependencies": {"gatsby": "^5.13.0", "react": "^18.2.0", "react-dom": "^18.2.0"}
})");
    write_text(dir / "package-lock.json", R"({"name": "my-gatsby-site", "lockfileVersion": 3})");
    write_text(dir / "gatsby-config.js", "module.exports = { siteMetadata: {} }\n");
}

// `npx create-react-app my-app`.
inline void create_react_app(const fs::path& dir) {
    write_text(dir / "package.json", R"({
  "name": "my-app",
  "private": true,
  "dependencies": {"react": "^18.2.0", "react-dom": "^18.2.0", "react-scripts": "5.0.1"},
  "scripts": {
    "start": "react-scripts start",
    "build": "react-scripts build",
    "test": "react-scripts test",
    "eject": "react-scripts eject"
  }
})");
    write_text(dir / "package-lock.json", R"({"name": "my-app", "lockfileVersion": 3})");
}

// `npm create vite` (react-ts) followed by `npx storybook init`.
inline void vite_storybook(const fs::path& dir) {
    write_text(dir / "package.json", R"({
  "name": "vite-app",
  "private": true,
  "type": "module",
  "scripts": {
    "dev": "vite",
    "build": "tsc -b && vite build",
    "lint": "eslint .",
    "preview": "vite preview",
    "storybook": "storybook dev -p 6006",
    "build-storybook": "storybook build"
  },
  "dependencies": {"react": "^18.3.1", "react-dom": "^18.3.1"},
  "devDependencies": {"storybook": "^8.2.9", "vite": "^5.4.1"}
})");
    write_text(dir / "package-lock.json", R"({"name": "vite-app", "lockfileVersion": 3})");
}

// The Starlette quickstart in app.py, with its requirements file.
inline void starlette(const fs::path& dir) {
    write_text(dir / "requirements.txt", "starlette\nuvicorn\n");
    write_text(dir / "app.py", R"(from starlette.applications import Starlette
from starlette.responses import JSONResponse
from starlette.routing import Route


async def homepage(request):
    return JSONResponse({'hello': 'world'})


app = Starlette(debug=True, routes=[
    Route('/', homepage),
])
)");
}

// A Flask application in a file of another name than app.py (`main.py` or `hello.py`).
inline void flask_in(const fs::path& dir, std::string_view file) {
    write_text(dir / "requirements.txt", "Flask\n");
    write_text(dir / std::string(file), R"(from flask import Flask

app = Flask(__name__)


@app.route("/")
def hello_world():
    return "<p>Hello, World!</p>"
)");
}

// A Flask application factory in a package module (`app/main.py`).
inline void flask_factory(const fs::path& dir) {
    write_text(dir / "requirements.txt", "Flask\n");
    write_text(dir / "app" / "main.py", R"(from flask import Flask


def create_app(test_config=None):
    app = Flask(__name__, instance_relative_config=True)

    @app.route("/")
    def hello():
        return "Hello, World!"

    return app
)");
}

// A pnpm workspace: its root (lock file, workspace file, a build script over the members) and a
// Vite member `packages/web` without a lock file of its own.
inline void pnpm_workspace(const fs::path& dir) {
    write_text(dir / "package.json", R"({
  "name": "monorepo",
  "private": true,
  "scripts": {"build": "pnpm -r build"},
  "devDependencies": {"typescript": "^5.5.0"}
})");
    write_text(dir / "pnpm-workspace.yaml", "packages:\n  - 'packages/*'\n");
    write_text(dir / "pnpm-lock.yaml", "lockfileVersion: '9.0'\n");
    write_text(dir / "packages" / "web" / "package.json", R"({
  "name": "web",
  "private": true,
  "scripts": {"dev": "vite", "build": "vite build", "preview": "vite preview"},
  "dependencies": {"vue": "^3.4.0"},
  "devDependencies": {"vite": "^5.4.0"}
})");
}

// A yarn workspace: the root declares its members; `packages/api` is an Express server.
inline void yarn_workspace(const fs::path& dir) {
    write_text(dir / "package.json", R"({
  "name": "monorepo",
  "private": true,
  "workspaces": ["packages/*"]
})");
    write_text(dir / "yarn.lock", "# yarn lockfile v1\n");
    write_text(dir / "packages" / "api" / "package.json", R"({
  "name": "api",
  "private": true,
  "scripts": {"dev": "nodemon server.js", "start": "node server.js"},
  "dependencies": {"express": "^4.19.2"}
})");
}

}  // namespace framework_projects
