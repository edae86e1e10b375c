@echo off
rem Starts the tool in this folder, so that it loads the stand-in library from
rem here, in a console of its own (start): in cmd's console the tool would not
rem own its console, and would show no message box for a start-up failure and
rem no console guard during an upgrade.
cd /d "%~dp0"
start "" "%~dp0..\orv_upgrade_tool.exe"
