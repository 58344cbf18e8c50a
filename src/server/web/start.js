// Start-up, after every part of the script is defined.
bindControls();
checkAuth();
loadState();
