@echo off
rem Starts the tool in this folder, so that it loads the stand-in library from
rem here. The tool is a window without a console: start does not wait for it,
rem and this batch file's console closes at once.
cd /d "%~dp0"
start "" "%~dp0..\orv_upgrade_tool.exe"
