angular.module('quillmere.core', []);
