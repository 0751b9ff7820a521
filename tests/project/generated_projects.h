// Project folders shaped like the output of the generators people start projects with: Django's
// startproject, the Angular CLI's `ng new`, a Flask app, a pyproject package with a console
// script, a requirements-only script, a hand-written Node server without dependencies, and a
// static site served by Python's http.server. Each writes the files its generator writes (trimmed
// to what the launcher and the framework read) into an existing folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/files.h"

namespace generated_projects {

namespace fs = std::filesystem;
using testing_support::write_text;

// `django-admin startproject mysite .` (Django 3.2), with the requirements file users add.
inline void django(const fs::path& dir) {
    write_text(dir / "manage.py", R"(#!/usr/bin/env python
"""Django's command-line utility for administrative tasks."""
import os
import sys


def main():
    """Run administrative tasks."""
    os.environ.setdefault('DJANGO_SETTINGS_MODULE', 'mysite.settings')
    try:
        from django.core.management import execute_from_command_line
    except ImportError as exc:
        raise ImportError(
            "Couldn't import Django. Are you sure it's installed and "
            "available on your PYTHONPATH environment variable? Did you "
            "forget to activate a virtual environment?"
        ) from exc
    execute_from_command_line(sys.argv)


if __name__ == '__main__':
    main()
)");
    write_text(dir / "mysite" / "__init__.py", "");
    write_text(dir / "mysite" / "settings.py", R"(from pathlib import Path

BASE_DIR = Path(__file__).resolve().parent.parent

SECRET_KEY = 'django-insecure-fixture-key-for-tests-only'
DEBUG = True
ALLOWED_HOSTS = []

INSTALLED_APPS = [
    'django.contrib.admin',
    'django.contrib.auth',
    'django.contrib.contenttypes',
    'django.contrib.sessions',
    'django.contrib.messages',
    'django.contrib.staticfiles',
]

MIDDLEWARE = [
    'django.middleware.security.SecurityMiddleware',
    'django.contrib.sessions.middleware.SessionMiddleware',
    'django.middleware.common.CommonMiddleware',
    'django.middleware.csrf.CsrfViewMiddleware',
    'django.contrib.auth.middleware.AuthenticationMiddleware',
    'django.contrib.messages.middleware.MessageMiddleware',
    'django.middleware.clickjacking.XFrameOptionsMiddleware',
]

ROOT_URLCONF = 'mysite.urls'

TEMPLATES = [
    {
        'BACKEND': 'django.template.backends.django.DjangoTemplates',
        'DIRS': [],
        'APP_DIRS': True,
        'OPTIONS': {
            'context_processors': [
                'django.template.context_processors.debug',
                'django.template.context_processors.request',
                'django.contrib.auth.context_processors.auth',
                'django.contrib.messages.context_processors.messages',
            ],
        },
    },
]

WSGI_APPLICATION = 'mysite.wsgi.application'

DATABASES = {
    'default': {
        'ENGINE': 'django.db.backends.sqlite3',
        'NAME': BASE_DIR / 'db.sqlite3',
    }
}

LANGUAGE_CODE = 'en-us'
TIME_ZONE = 'UTC'
USE_I18N = True
USE_L10N = True
USE_TZ = True
STATIC_URL = '/static/'
DEFAULT_AUTO_FIELD = 'django.db.models.BigAutoField'
)");
    write_text(dir / "mysite" / "urls.py", R"(from django.contrib import admin
from django.urls import path

urlpatterns = [
    path('admin/', admin.site.urls),
]
)");
    write_text(dir / "mysite" / "wsgi.py", R"(import os

from django.core.wsgi import get_wsgi_application

os.environ.setdefault('DJANGO_SETTINGS_MODULE', 'mysite.settings')

application = get_wsgi_application()
)");
    write_text(dir / "mysite" / "asgi.py", R"(import os

from django.core.asgi import get_asgi_application

os.environ.setdefault('DJANGO_SETTINGS_MODULE', 'mysite.settings')

application = get_asgi_application()
)");
    write_text(dir / "requirements.txt", "Django>=3.2,<5\n");
}

// `ng new my-app` (Angular CLI 17), without node_modules. `serve_options` is the JSON text of
// the serve target's "options" member, or empty for none (the generator writes none).
inline void angular(const fs::path& dir, std::string_view serve_options = "") {
    write_text(dir / "package.json", R"({
  "name": "my-app",
  "version": "0.0.0",
  "scripts": {
    "ng": "ng",
    "start": "ng serve",
    "build": "ng build",
    "watch": "ng build --watch --configuration development",
    "test": "ng test"
  },
  "private": true,
  "dependencies": {
    "@angular/animations": "^17.3.0",
    "@angular/common": "^17.3.0",
    "@angular/compiler": "^17.3.0",
    "@angular/core": "^17.3.0",
    "@angular/forms": "^17.3.0",
    "@angular/platform-browser": "^17.3.0",
    "@angular/platform-browser-dynamic": "^17.3.0",
    "@angular/router": "^17.3.0",
    "rxjs": "~7.8.0",
    "tslib": "^2.3.0",
    "zone.js": "~0.14.3"
  },
  "devDependencies": {
    "@angular-devkit/build-angular": "^17.3.8",
    "@angular/cli": "^17.3.8",
    "@angular/compiler-cli": "^17.3.0",
    "@types/jasmine": "~5.1.0",
    "jasmine-core": "~5.1.0",
    "karma": "~6.4.0",
    "typescript": "~5.4.2"
  }
}
)");
    write_text(dir / "package-lock.json",
               R"({"name": "my-app", "version": "0.0.0", "lockfileVersion": 3, "requires": true,
 "packages": {"": {"name": "my-app", "version": "0.0.0"}}})");
    std::string options =
        serve_options.empty() ? "" : "\"options\": " + std::string(serve_options) + ",\n";
    write_text(dir / "angular.json", R"({
  "$schema": "./node_modules/@angular/cli/lib/config/schema.json",
  "version": 1,
  "newProjectRoot": "projects",
  "projects": {
    "my-app": {
      "projectType": "application",
      "root": "",
      "sourceRoot": "src",
      "prefix": "app",
      "architect": {
        "build": {
          "builder": "@angular-devkit/build-angular:application",
          "options": {"outputPath": "dist/my-app", "index": "src/index.html",
                      "browser": "src/main.ts", "tsConfig": "tsconfig.app.json"}
        },
        "serve": {
          "builder": "@angular-devkit/build-angular:dev-server",
          )" + options + R"("configurations": {
            "production": {"buildTarget": "my-app:build:production"},
            "development": {"buildTarget": "my-app:build:development"}
          },
          "defaultConfiguration": "development"
        }
      }
    }
  }
}
)");
    write_text(dir / "src" / "main.ts",
               "import { bootstrapApplication } from '@angular/platform-browser';\n");
}

// The Flask quickstart application with its requirements file.
inline void flask(const fs::path& dir) {
    write_text(dir / "app.py", R"(from flask import Flask

app = Flask(__name__)


@app.route("/")
def hello_world():
    return "<p>Hello, World!</p>"
)");
    write_text(dir / "requirements.txt", "Flask>=2.2\n");
}

// The pyproject.toml of a setuptools package "webapp" with these console scripts.
inline void setuptools_pyproject(const fs::path& dir, std::string_view scripts) {
    write_text(dir / "pyproject.toml", std::string(R"([build-system]
requires = ["setuptools>=61"]
build-backend = "setuptools.build_meta"

[project]
name = "webapp"
version = "0.1.0"
requires-python = ">=3.9"
dependencies = []

[project.scripts]
)") + std::string(scripts));
}

// A setuptools package in a src layout whose console script `webapp-dev` runs a small server on
// $PORT (8000 without it).
inline void pyproject_script(const fs::path& dir) {
    setuptools_pyproject(dir, "webapp-dev = \"webapp.server:main\"\n");
    write_text(dir / "src" / "webapp" / "__init__.py", "");
    write_text(dir / "src" / "webapp" / "server.py", R"(import http.server
import os


def main():
    port = int(os.environ.get("PORT", "8000"))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port),
                                             http.server.SimpleHTTPRequestHandler)
    print(f"serving on {port}", flush=True)
    server.serve_forever()
)");
}

// A setuptools package whose console scripts are named like server kinds: `serve` for
// development, `start` for production.
inline void pyproject_serve_script(const fs::path& dir) {
    setuptools_pyproject(dir, "serve = \"webapp.cli:main\"\nstart = \"webapp.cli:production\"\n");
    write_text(dir / "src" / "webapp" / "__init__.py", "");
    write_text(dir / "src" / "webapp" / "cli.py",
               "def main():\n    pass\n\n\ndef production():\n    pass\n");
}

// `poetry new myapp` with a console script `serve` added under [tool.poetry.scripts].
inline void poetry_serve_script(const fs::path& dir) {
    write_text(dir / "pyproject.toml", R"([tool.poetry]
name = "myapp"
version = "0.1.0"
description = ""
authors = ["Your Name <you@example.com>"]
readme = "README.md"

[tool.poetry.dependencies]
python = "^3.11"

[tool.poetry.scripts]
serve = "myapp.main:serve"

[build-system]
requires = ["poetry-core"]
build-backend = "poetry.core.masonry.api"
)");
    write_text(dir / "poetry.lock", "# This file is automatically @generated by Poetry.\n");
    write_text(dir / "README.md", "");
    write_text(dir / "myapp" / "__init__.py", "");
    write_text(dir / "myapp" / "main.py", "def serve():\n    pass\n");
    write_text(dir / "tests" / "__init__.py", "");
}

// A script with its requirements file and nothing else Python reads.
inline void requirements_only(const fs::path& dir) {
    write_text(dir / "requirements.txt", "requests>=2.28\n");
    write_text(dir / "main.py",
               "import requests\n\nprint(requests.get('https://example.org').status_code)\n");
}

// `npm init -y`, a start script and the lock file `npm install` writes for no dependencies.
inline void node_server(const fs::path& dir) {
    write_text(dir / "package.json", R"({
  "name": "hello-server",
  "version": "1.0.0",
  "description": "",
  "main": "server.js",
  "scripts": {
    "start": "node server.js",
    "test": "echo \"Error: no test specified\" && exit 1"
  },
  "keywords": [],
  "author": "",
  "license": "ISC"
}
)");
    write_text(dir / "package-lock.json", R"({
  "name": "hello-server",
  "version": "1.0.0",
  "lockfileVersion": 3,
  "requires": true,
  "packages": {
    "": {
      "name": "hello-server",
      "version": "1.0.0",
      "license": "ISC"
    }
  }
}
)");
    write_text(dir / "server.js", R"(const http = require("http");

const port = Number(process.env.PORT || 3000);
http
  .createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/plain" });
    res.end("hello\n");
  })
  .listen(port, () => console.log(`listening on ${port}`));
)");
}

// A static site whose package script serves it with Python's http.server.
inline void static_site(const fs::path& dir) {
    write_text(dir / "package.json", R"({
  "name": "static-site",
  "private": true,
  "scripts": {
    "dev": "python3 -m http.server"
  }
}
)");
    write_text(dir / "index.html", "<!doctype html><title>site</title><p>hello</p>\n");
}

}  // namespace generated_projects
