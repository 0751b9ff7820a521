"""An app as the configuration file stores it, for benchmarks that write their own config."""


def app(app_id, folder, dev, autostart=False):
    return {"id": app_id, "name": app_id, "subfolder": folder, "icon": None, "port": None,
            "autoPort": False, "devCommand": dev, "buildCommand": "true", "startCommand": dev,
            "devEnabled": True, "buildEnabled": False, "startEnabled": False,
            "cursorProjectPath": None, "groupId": None, "groupLabel": None, "packagePath": None,
            "autoStartDev": autostart, "autoStartProd": False, "sessionRunningDev": False,
            "sessionRunningProd": False, "preferredMode": "dev", "customCommands": []}
